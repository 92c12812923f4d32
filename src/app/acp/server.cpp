#include "app/acp/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "app/acp/session.hpp"
#include "app/launch_options.hpp"
#include "app/startup.hpp"
#include "base/signals.hpp"
#include "base/thread.hpp"
#include "foundation/accounts.hpp"
#include "foundation/paths.hpp"
#include "foundation/version.hpp"
#include "gateway/profiles.hpp"
#include "gateway/sign_in.hpp"
#include "net/json_rpc.hpp"
#include "safety/secret_guard.hpp"

namespace qorvane::app::acp {
namespace {

using net::JsonRpcPeer;
using net::RpcError;

constexpr int protocol_version = 1;
constexpr int interrupted_status = 130;
/// How long cancelled turns may take to end once the editor has gone.
constexpr Seconds wind_down = 3s;

[[noreturn]] void refuse(std::initializer_list<Json::Member> data) {
  throw RpcError(RpcError::invalid_params, "Invalid params", Json::object(data));
}

/// A private copy of a standard descriptor, which itself then leads to `replacement`.
SoleFd take_over(int fd, int replacement) {
  SoleFd copy = SoleFd::open([fd] { return ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); });
  if (!copy || ::dup2(replacement, fd) < 0) throw OsError(errno);
  return copy;
}

/// The saved sign-in, if the backend wants one and the service confirms it now; else an empty record.
Json confirmed_sign_in() {
  Json confirmed = Json::object();
  best_effort("name the signed-in user to the editor", [&] {
    if (!gateway::get_backend_profile().sends_qorvane_credentials()) return;
    auto record = gateway::load_session();
    const auto user = record ? gateway::verify_session(*record) : std::nullopt;
    if (!user) return;
    record->set("userId", user->id).set("userName", user->name).set("userEmail", user->email);
    confirmed = foundation::accounts::frozen_auth(*record, or_default(foundation::account_user_id(), user->id));
  });
  return confirmed;
}

/// A link that the editor attached, as one line that names it and its address. Nothing is read or fetched here: the
/// model reaches a file through its own tools and their checks.
std::string link_line(const Json& link) {
  const std::string uri = collapse_spaces(link["uri"].str());
  if (uri.empty()) return "";
  std::string line = "[Linked resource]";
  if (const std::string name = collapse_spaces(link["name"].str()); !name.empty()) line += " name: " + name + ",";
  if (const std::string title = collapse_spaces(link["title"].str()); !title.empty()) line += " title: " + title + ",";
  return line + " uri: " + uri;
}

/// The texts of the blocks and a line for each attached link, in their order. Images and embedded resources are
/// dropped.
std::string prompt_text(const Json& blocks) {
  Strings texts;
  for (const Json& block : blocks.items()) {
    texts.push_back(block["type"].str() == "resource_link" ? link_line(block) : block["text"].str());
  }
  return trim(join_present(texts, "\n"));
}

/// Answers the editor's requests. Its handlers run on the connection's reading thread, each turn on its own.
class Server {
 public:
  Server(SoleFd in, SoleFd out, SessionSettings settings) : settings_(std::move(settings)) {
    const auto lock = sessions_.lock();  // no session is made before the connection is known
    editor_ =
        std::make_shared<JsonRpcPeer>(std::move(in), std::move(out),
                                      JsonRpcPeer::Handlers{.request = std::bind_front(&Server::answer, this),
                                                            .notification = std::bind_front(&Server::take_notice, this),
                                                            .answer_garbage = true});
  }

  /// Returns once the editor has gone or `stop` is set.
  void run(const Event& stop) {
    Event::any_of({editor_->closed(), stop}).wait();
    const Sessions open = sessions_.get();
    for (const auto& [id, session] : open) session->cancel();
    const Deadline patience(wind_down);
    for (const Event& ended : turns_.get()) ended.wait_for(patience.remaining());
    editor_->close();
  }

 private:
  using Sessions = std::map<std::string, std::shared_ptr<Session>>;

  void answer(const std::string& method, const Json& params, const JsonRpcPeer::Responder& respond) {
    if (method == "initialize") return respond.result(introduction());
    if (method == "authenticate") return respond.result(Json::object());
    if (method == "session/new") return respond.result(new_session(params["cwd"]));
    if (method == "session/prompt") return prompt(params, respond);
    throw RpcError(RpcError::method_not_found, "Method not found", Json::object({{"method", method}}));
  }

  void take_notice(const std::string& method, const Json& params) {
    const auto session = find_session(params);
    if (method == "session/cancel" && session) session->cancel();
  }

  static Json introduction() {
    const Json agent =
        Json::object({{"name", "qorvane-cli"}, {"title", "Qorvane CLI"}, {"version", foundation::VERSION}});
    return Json::object(
        {{"protocolVersion", protocol_version}, {"agentCapabilities", Json::object()}, {"agentInfo", agent}});
  }

  Json new_session(const Json& cwd) {
    const Path directory = absolute_path(cwd.str(), launch_directory_);
    if (cwd.str().empty() || !is_dir(directory)) refuse({{"cwd", cwd}, {"reason", "not a directory"}});
    const auto sessions = sessions_.lock();
    const std::string id = fmt::format("s{}", sessions->size() + 1);
    sessions->emplace(
        id, std::make_shared<Session>(std::make_shared<EditorLink>(editor_, id), real_path(directory), settings_));
    return Json::object({{"sessionId", id}});
  }

  std::shared_ptr<Session> find_session(const Json& params) {
    const auto sessions = sessions_.lock();
    const auto found = sessions->find(params["sessionId"].str());
    return found == sessions->end() ? nullptr : found->second;
  }

  void prompt(const Json& params, const JsonRpcPeer::Responder& respond) {
    const auto session = find_session(params);
    const Json::Member id{"session_id", params["sessionId"]};
    if (!session) refuse({id, {"reason", "unknown session"}});
    if (session->is_busy()) refuse({id, {"reason", "a prompt is already running; cancel it first"}});
    const std::string text = prompt_text(params["prompt"]);
    if (text.empty()) refuse({{"prompt", "no text content"}});
    if (const std::string refusal = safety::input_error(text); !refusal.empty()) refuse({{"reason", refusal}});
    const auto turns = turns_.lock();
    std::erase_if(*turns, std::mem_fn(&Event::is_set));
    turns->push_back(run_in_background("acp-turn", [session, text, respond, cancel = session->admit()] {
      try {
        session->run_turn(text, cancel);
        respond.result(Json::object({{"stopReason", cancel.is_set() ? "cancelled" : "end_turn"}}));
      } catch (const std::exception& error) {
        respond.error(RpcError(RpcError::internal_error, error.what()));
      }
    }));
  }

  const SessionSettings settings_;
  const Path launch_directory_ = current_dir();
  Locked<Sessions> sessions_;
  Locked<std::vector<Event>> turns_;  ///< each is set when its turn has been answered
  std::shared_ptr<JsonRpcPeer> editor_;
};

}  // namespace

int serve(const Options& options) {
  SoleFd out = take_over(STDOUT_FILENO, STDERR_FILENO);
  SoleFd in = take_over(STDIN_FILENO, open_file("/dev/null", O_RDONLY).get());

  // Plan mode is a project's, so each session enters it in its own directory.
  Options overrides = options;
  const bool plan = options.mode == "plan" || (options.plan && options.mode.empty());
  if (plan) {
    overrides.plan = false;
    overrides.mode = "act";
  }
  start_up_without_project(overrides);
  warn_unmatched_tool_entries();

  const Json sign_in = confirmed_sign_in();
  if (lacks_sign_in(sign_in)) {
    write_all(STDERR_FILENO, "qorvane-cli --acp: sign-in required. Start qorvane-cli, run /login, then retry.\n");
    return 1;
  }
  const Event interrupted;
  std::vector<ScopeExit> handlers;
  for (const int number : {SIGINT, SIGTERM, SIGHUP})
    handlers.push_back(on_signal(number, [interrupted] { interrupted.set(); }));
  Server(std::move(in), std::move(out), {.sign_in = sign_in, .depth = options.depth, .plan = plan}).run(interrupted);
  return interrupted.is_set() ? interrupted_status : 0;
}

}  // namespace qorvane::app::acp
