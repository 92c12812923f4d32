/*
 * Connects terminals that run another instance of this program with the link service, in both
 * directions. As controller, this process invites an instance or creates a nested one, then hands
 * work to it through ServiceWork; as the controlled side, it answers the runtime's questions about
 * limits through Controller. For a created terminal, the instance id and the invitation travel in
 * the child's environment, where the child takes them out, checks them and accepts in the
 * background. The link service is the shared state behind nearly all of this, so
 * start_terminal_linking comes before the commands that use it.
 */
#include "fleet/adoption.hpp"

#include "base/env.hpp"
#include "base/exit.hpp"
#include "base/thread.hpp"
#include "engine/tool_scope.hpp"
#include "fleet/link/adapter.hpp"
#include "fleet/link/service.hpp"
#include "fleet/station.hpp"
#include "foundation/admission.hpp"
#include "foundation/identity.hpp"
#include "foundation/paths.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/seams.hpp"
#include "runtime/terminals.hpp"
#include "terminal/driven_instance.hpp"
#include "terminal/interactive_session.hpp"
#include "terminal/sub_terminal.hpp"
#include "tui/console.hpp"

namespace qorvane::fleet {
namespace {

using link::LinkError;
using tui::console;

constexpr const char* invite_variable = "QORVANE_TERM_INVITE";
constexpr const char* instance_variable = "QORVANE_INSTANCE_ID";
constexpr const char* adoption_usage =
    "Usage: /term peers | adopt <id> --name <name> | accept <invite> | release [name]";

/// The Station's way to the agents of adopted terminals.
class ServiceWork final : public LinkedWork {
 public:
  // Hands the request to the link service and returns the job id from its answer, the handle that
  // cancel() takes later.
  std::string assign(const runtime::AgentPtr& agent, const agents::RouteRequest& request,
                     const Strings& tools) override {
    return link::get_service()->assign(agent, request, tools)["job_id"].text();
  }
  void deploy(const runtime::AgentPtr& agent, const std::string& terminal, const std::string& owner_id) override {
    link::get_service()->deploy(agent, terminal, owner_id);
  }
  void cancel(const runtime::AgentPtr& agent, const std::string& job_id) override {
    link::get_service()->cancel(agent, job_id);
  }
  std::optional<std::string> adopted_owner(const std::string& alias) override {
    // Asks for the running service only: without one, nothing can be adopted here, so the answer
    // is "no owner" and not an error.
    const auto service = link::running_service();
    return service ? service->child_owner(alias) : std::nullopt;
  }
  ReleaseEnd release(const std::string& alias) override {
    // Translates the link's result into the Station's own type. Unreachable leaves the switch and
    // shares the final return, so that every path gives a value.
    switch (link::get_service()->release(alias)) {
      case link::Release::delivered:
        return ReleaseEnd::delivered;
      case link::Release::ended:
        return ReleaseEnd::ended;
      case link::Release::unreachable:
        break;
    }
    return ReleaseEnd::unreachable;
  }
};

/// The limits that hold while another instance controls this one.
class Controller final : public runtime::TerminalController {
 public:
  void check_terminal_creation() override { link::check_terminal_creation(); }
  bool local_admission_allowed() override { return link::local_admission_allowed(); }
  // An agent counts as governed while its remote_terminal is set. The field is read through
  // guarded() because other threads may change it; an unknown agent is not governed.
  bool governs(const std::string& agent_id) override {
    const runtime::AgentPtr agent = runtime::get_agent(agent_id);
    return agent && !runtime::guarded(agent->remote_terminal).empty();
  }
  void cancel_job(const std::string& agent_id, const std::string& assignment_id) override {
    const runtime::AgentPtr agent = runtime::get_agent(agent_id);
    // The agent may be gone by now, and a failed cancel is swallowed by best_effort, so the caller
    // is not interrupted by either.
    if (agent) best_effort("cancel an assignment", [&] { link::get_service()->cancel(agent, assignment_id); });
  }
  // Called for an agent that writes into a terminal, to settle whether its tool limits can hold on
  // the other side. An agent without limits passes; in an adopted terminal the limit is sent to
  // the instance there; in any other terminal the decision falls to may_type_into_instance. A
  // failure carries the reason as text.
  Outcome note_remote_writer(const std::string& terminal, const std::string& agent_id,
                             const runtime::AgentState& state) override {
    const std::optional<Strings> limit = engine::written_tool_limit(state, agent_id);
    if (!limit) return Outcome::success();  // it may direct any agent there
    const auto service = link::running_service();
    // Not adopted here, so there is no channel for the limit. What counts then is the process in
    // the terminal; without a session there is no process to protect, and writing is allowed.
    if (!service || !service->child_owner(terminal)) {
      const runtime::SessionPtr session = runtime::terminal_session(terminal);
      return session ? may_type_into_instance(session->pid(), agent_id, state) : Outcome::success();
    }
    try {
      // The other side must know the writer's limit before the text arrives, so a LinkError here
      // becomes a refusal. An empty agent id is sent as "_default".
      service->note_writer(terminal, or_default(agent_id, "_default"), *limit);
      return Outcome::success();
    } catch (const LinkError& error) {
      return Outcome::failure(fmt::format(
          "the instance there could not be told which agent types, and what it prints could then wake its agents "
          "with tools that your own lists leave out ({})",
          error.what()));
    }
  }
  Outcome may_type_into_instance(pid_t pid, const std::string& agent_id, const runtime::AgentState& state) override {
    // Refuses only when all three hold: a real process id, a process that runs this program, and
    // an agent with a tool limit. A plain shell passes, and so does an unlimited agent.
    if (pid <= 0 || !terminal::runs_this_program(pid) || !engine::written_tool_limit(state, agent_id))
      return Outcome::success();
    return Outcome::failure(
        "it runs another instance of this program, which takes a line typed there as its person's and sets its own "
        "agents to work with tools that your own lists leave out; it is not adopted here, so it cannot be told "
        "which agent types");
  }
  void stop() override { link::stop_service(); }
};

/// The nested instance of a created terminal accepts its creator's invitation as soon as the creator has
/// registered the terminal.
void accept_when_ready(const std::shared_ptr<link::Service>& service, const std::string& invitation_id) {
  // The thread holds a weak pointer and takes a strong one for each round, so a service that was
  // dropped or replaced in the meantime ends the loop instead of being used further.
  run_in_background("term-created-accept", [weak = std::weak_ptr(service), invitation_id] {
    const Deadline deadline(30s);
    while (!deadline.expired()) {
      const auto service = weak.lock();
      if (!service || link::running_service() != service) return;
      try {
        service->accept(invitation_id);
        return;
      } catch (const Error&) {  // NOLINT(bugprone-empty-catch): not accepted yet: ask again
      }
      // With a quarter second between tries and a 30 second deadline, this makes at most about 120
      // attempts before the message below is printed.
      Event().wait_for(0.25s);
    }
    console().print_text("Created terminal could not attach; inspect /term and retry acceptance or /term release.");
  });
}

/// The invitation of the instance that created this one's terminal, once taken from the environment.
Locked<std::string>& launch_invitation() {
  // Kept in a function-local static, so that it is built on first use, and locked, since taking
  // and storing may happen on different threads.
  static Locked<std::string> text;
  return text;
}

void take_created_invitation(const std::shared_ptr<link::Service>& service) {
  take_launch_variables();
  // Exchanging with an empty string hands the invitation out once; a second call finds nothing and
  // returns. An empty text is the normal case of an instance that nobody created through a link.
  const std::string text = launch_invitation().exchange({});
  if (text.empty()) return;
  const auto invitation = Json::try_parse(text);
  // The invitation must name this very instance as its target. Text that is not JSON ends in the
  // same error, so that neither is passed on to the service.
  if (!invitation || (*invitation)["target"] != service->transport().ref())
    throw LinkError("Created-terminal identity mismatch");
  // The creator's reference and account come from the transport's record of it; the invitation
  // supplies just the key to look that record up.
  const link::EndpointRecord creator = service->transport().record((*invitation)["source"].text());
  service->receive_created(Json::object({{"id", (*invitation)["id"]},
                                         {"parent", creator.ref},
                                         {"user_id", creator.user_id},
                                         {"token", (*invitation)["token"]},
                                         {"owner", (*invitation)["owner"].text()},
                                         {"alias", (*invitation)["alias"]},
                                         {"expires", (*invitation)["expires"]}}));
  // Receiving only stores the invitation. Accepting may have to wait until the creator has
  // registered the terminal, so it runs in the background and start-up goes on.
  accept_when_ready(service, (*invitation)["id"].str());
}

}  // namespace

// Moves the launch values out of the environment, so that processes started later do not inherit
// them and take themselves for this instance. It may be called more than once: when the variable
// is already gone, the stored invitation is left as it is.
void take_launch_variables() {
  foundation::process_instance_id();  // read once, and kept
  if (const auto text = env::find(invite_variable)) launch_invitation().set(*text);
  env::unset(invite_variable);
  env::unset(instance_variable);
}

std::shared_ptr<runtime::TerminalController> terminal_controller() { return std::make_shared<Controller>(); }

// Builds the service, publishes it, starts it, and then takes up an invitation from the creating
// instance. A second call while a service runs does nothing. A failed start throws; a bad
// invitation is only printed, and linking stays on.
void start_terminal_linking(const Json& sign_in, std::function<runtime::DepsPtr()> deps) {
  if (link::running_service()) return;
  auto adapter = std::make_shared<link::RuntimeAdapter>(sign_in, std::move(deps),
                                                        [](const std::string& text) { console().print_text(text); });
  auto service = std::make_shared<link::Service>(adapter, foundation::root_home(), foundation::process_instance_id(),
                                                 foundation::account_user_id());
  link::set_service(service);
  try {
    service->start();
  } catch (...) {
    // The service was published before it started, so a failed start has to withdraw it; otherwise
    // running_service() could hand out one that never ran.
    link::set_service(nullptr);
    throw;
  }
  // Set only after a successful start, so that the Station is not given a way to a service that
  // failed.
  set_linked_work(std::make_shared<ServiceWork>());
  at_exit([] { link::stop_service(); });
  try {
    take_created_invitation(service);
  } catch (const Error& error) {
    console().print_text(error.what(), "red");
  }
}

bool is_linked_session(const runtime::SessionPtr& session) {
  // The cast of a null session is null, so "no session" gives false here.
  return std::dynamic_pointer_cast<link::LinkedTerminal>(session) != nullptr;
}

bool lacks_local_shell(const runtime::SessionPtr& session) {
  const auto linked = std::dynamic_pointer_cast<link::LinkedTerminal>(session);
  // True for a linked terminal with nothing underneath, whose shell is therefore not run by this
  // process. A plain session gives false.
  return linked && !linked->underlying();
}

runtime::SessionPtr shell_behind(const runtime::SessionPtr& session) {
  const auto linked = std::dynamic_pointer_cast<link::LinkedTerminal>(session);
  // Gives back the session itself when it is not linked, and also when it is linked but has no
  // local shell. A caller that needs a real shell asks lacks_local_shell first.
  return linked && linked->underlying() ? linked->underlying() : session;
}

bool is_adopted_alias(const std::string& name) {
  const auto service = link::running_service();
  return service && service->child_owner(name).has_value();
}

// First step of creating a linked terminal: the service reserves an instance id and an invitation
// for the name, and both go on to start_nested_instance. Without a running service the result is
// empty, so the caller can tell "no linking" from a failure, which throws.
std::optional<CreatedTerminal> prepare_created_terminal(const std::string& name, const std::string& owner) {
  const auto service = link::running_service();
  if (!service) return std::nullopt;
  auto [instance, invitation] = service->prepare_created(name, owner);
  // An empty id is how the service reports an account switch in progress; it is thrown, so that no
  // terminal is started without an identity.
  if (instance.empty()) throw LinkError(foundation::accounts::switch_in_progress);
  return CreatedTerminal{instance, invitation};
}

runtime::SessionPtr start_nested_instance(const CreatedTerminal& created) {
  const std::string name = created.invitation["alias"].str();
  const auto owner = runtime::get_agent(runtime::primary_agent_id);
  // The nested instance sits one level below the primary agent: depth 0 gives 1, depth 2 gives 3.
  // Without a primary agent it starts at 1.
  const int depth = (owner ? runtime::guarded(owner->depth) : 0) + 1;
  const std::string command = terminal::build_connected_subterminal_cmd(
      {.terminal_name = name, .parent_terminal = runtime::root_terminal, .depth = depth});
  // These two variables are what take_launch_variables reads in the child. They are set for the
  // child alone, so this process's own environment stays unchanged.
  auto session = std::make_shared<terminal::InteractiveSession>(terminal::SessionOptions{
      .command = command,
      .extra_env = {{instance_variable, created.instance_id}, {invite_variable, created.invitation.compact()}}});
  session->start();
  return session;
}

void mark_created_terminal(const std::string& name, const CreatedTerminal& created) {
  // Records which invitation the terminal was created with. If the terminal has been closed in the
  // meantime there is nothing to mark, and the call does nothing.
  if (const runtime::TerminalPtr terminal = runtime::get_terminal(name))
    runtime::set_guarded(terminal->link_creation_id, created.invitation["id"].str());
}

void abandon_created_terminal(const std::string& name) {
  // Drops the relation that prepare_created_terminal set up for this name. The result of the
  // release is ignored, since the terminal is being given up anyway.
  if (const auto service = link::running_service()) service->release(name);
}

void run_adoption_command(const Strings& args) {
  try {
    const auto service = link::get_service();
    // Needs at least one argument. Only the first word is lower-cased; ids, names and "--name" are
    // taken as typed. A known word with the wrong number of arguments ends at the usage line.
    const std::string form = to_lower(args.at(0));
    if (form == "peers" && args.size() == 1) {
      console().print_text("This terminal: " + service->transport().ref());
      for (const link::EndpointRecord& peer : service->transport().peers(true))
        console().print_text(
            fmt::format("{} · account {} · pid {}", peer.ref, or_default(peer.user_id, "local"), peer.pid));
    } else if (form == "adopt" && args.size() == 4 && args[2] == "--name") {
      // The adopted terminal belongs to the agent that is current when the command runs; without
      // one the owner stays empty.
      const std::string owner = runtime::get_current_agent() ? runtime::get_current_agent_id() : "";
      const std::string id = service->adopt(args[1], args[3], owner);
      // An empty id, like the null result of accept below, means that an account switch is in
      // progress, so nothing was sent.
      if (id.empty()) return console().print_text(foundation::accounts::switch_in_progress);
      console().print_text(
          fmt::format("Invitation sent: {}. Accept in the execution terminal: /term accept {}", id, id));
    } else if (form == "accept" && args.size() == 2) {
      const Json result = service->accept(args[1]);
      if (result.is_null()) return console().print_text(foundation::accounts::switch_in_progress);
      console().print_text(fmt::format("Adopted as {}; assign work from the controller.", result["alias"].text()));
    } else if (form == "release" && args.size() <= 2) {
      // Without a name this is the execution side letting go of its controller; with a name it is
      // the controller releasing that terminal. The outcome is told apart only in the second case.
      const link::Release end = service->release(args.size() == 2 ? args[1] : "");
      // Released from the execution side, or delivered: the execution CLI goes on as it was.
      if (args.size() == 1 || end == link::Release::delivered) {
        console().print_text("Relation released; the execution CLI keeps its account and workspace.");
      } else {
        console().print_text(end == link::Release::ended
                                 ? "Relation released; the execution CLI has ended."
                                 : "Relation released here; the execution CLI could not be reached, and lets go of "
                                   "it once its lease expires.");
      }
    } else {
      console().print_text(adoption_usage);
    }
  } catch (const LinkError& error) {
    console().print_text(error.what());
  }
}

void print_adoption_state() {
  const auto service = link::running_service();
  if (!service) return;
  console().print_text("Terminal ID: " + service->transport().ref());
  // An instance that has a controller shows that relation and stops here, so the invitations below
  // are listed only for one without a controller.
  if (const auto parent = service->parent()) {
    return console().print_text(
        fmt::format("Controller: {} · alias {}", (*parent)["parent"].str(), (*parent)["alias"].str()));
  }
  // Live invitations were sent to this instance and are accepted by id; the sent ones below went
  // out from here and are released by alias.
  for (const Json& invitation : service->live_invitations())
    console().print_text("Pending: /term accept " + invitation["id"].str());
  for (const Json& invitation : service->sent_invitations()) {
    console().print_text(fmt::format("Invited: {} as {} · /term release {}", invitation["target"].str(),
                                     invitation["alias"].str(), invitation["alias"].str()));
  }
}

}  // namespace qorvane::fleet
