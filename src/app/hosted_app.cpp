#include "app/hosted_app.hpp"

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "agents/employees/store.hpp"
#include "app/app_topology.hpp"
#include "base/thread.hpp"
#include "bridge/app_host.hpp"
#include "bridge/app_launcher.hpp"
#include "bridge/web_bridge.hpp"
#include "engine/system_prompt.hpp"
#include "engine/tool_scope.hpp"
#include "runtime/agents.hpp"
#include "runtime/terminals.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"
#include "tui/panel.hpp"
#include "tui/text.hpp"

namespace qorvane::app {
namespace {

namespace apps = bridge::apps;
using tui::console;

/// What this nested instance hosts.
struct Hosted {
  std::string name;
  Path state_dir;
  int depth = 1;
  std::optional<apps::AppManifest> manifest;
};
Hosted hosted;

struct AppSession {
  std::string name;  ///< of its sub-terminal
  Path state_dir;
  std::string launch_id;
  Path home;
  runtime::SessionPtr session;
};
std::recursive_mutex sessions_mutex;
std::map<std::string, AppSession> sessions;

bool session_alive(const AppSession& record) { return record.session && record.session->is_alive(); }

void forget_session(const std::string& user) {
  const std::lock_guard lock(sessions_mutex);
  const auto found = sessions.find(user);
  if (found == sessions.end()) return;
  const AppSession record = found->second;
  sessions.erase(found);
  if (const runtime::TerminalPtr terminal = runtime::get_terminal(record.name);
      terminal && apps::is_app_terminal(terminal->command, record.name)) {
    runtime::unregister_terminal(record.name);
  }
  apps::remove_session_dir(record.home);
}

Json open_session(const apps::AppManifest& manifest, const std::string& user) {
  const bool persistent = manifest.persistent();
  const std::string name = apps::session_terminal_name(manifest.name, user);
  AppSession record;
  {
    const std::lock_guard lock(sessions_mutex);
    Strings dead;
    for (const auto& [id, each] : sessions) {
      if (!session_alive(each)) dead.push_back(id);
    }
    for (const std::string& id : dead) forget_session(id);
    if (const auto found = sessions.find(user); found != sessions.end()) {
      record = found->second;
    } else {
      if (static_cast<int>(sessions.size()) >= manifest.max_sessions) {
        throw Error(fmt::format("session limit reached ({})", manifest.max_sessions));
      }
      if (runtime::get_terminal(name)) runtime::unregister_terminal(name);
      const auto [home, work] = apps::session_dirs(hosted.state_dir, user, persistent);
      apps::link_credentials(home);
      const auto [state_dir, state] = apps::ensure_state(manifest.name, work, persistent);
      Json options =
          Json::object({{"session_user", user},
                        {"prompt", manifest.prompt},
                        {"tools", Json(Json::Array(manifest.session_tools.begin(), manifest.session_tools.end()))},
                        {"manifest", manifest.raw},
                        {"auto_approve", manifest.auto_approve},
                        {"idle_minutes", manifest.session_idle_minutes}});
      if (const auto limit = engine::written_tool_limit(*runtime::AgentState::fresh(), ""))
        options.set(apps::tool_limit_key, Json(Json::Array(limit->begin(), limit->end())));
      try {
        auto [session, launch_id] = apps::spawn_app_terminal({.name = name,
                                                              .app = manifest.name,
                                                              .directory = state_dir,
                                                              .state = state,
                                                              .options = options,
                                                              .depth = hosted.depth + 1,
                                                              .env = {{"QORVANE_HOME", home.string()}},
                                                              .cwd = work,
                                                              .use_tmux = false});
        record = {name, state_dir, launch_id, home, session};
      } catch (...) {
        if (!persistent) apps::remove_session_dir(home);
        throw;
      }
      sessions.insert_or_assign(user, record);
      console().print_format("[dim]Session opened for user {} (sub-terminal {}).[/]", user, name);
    }
  }
  const Json runtime =
      apps::wait_runtime(record.state_dir, record.launch_id, 90s, [record] { return session_alive(record); });
  if (runtime["status"].str() != "ready") {
    {
      const std::lock_guard lock(sessions_mutex);
      if (const auto found = sessions.find(user);
          found != sessions.end() && found->second.launch_id == record.launch_id) {
        forget_session(user);
      }
    }
    throw Error("session did not start: " + or_default(runtime["message"].str(), runtime["status"].str()));
  }
  return Json::object({{"user", user},
                       {"url", runtime["url"]},
                       {"token", runtime["token"]},
                       {"agentId", runtime["agent_id"]},
                       {"persistent", persistent}});
}

void handle_session_message(bridge::AgentRegistry& registry, const std::string& req_id, const std::string& kind,
                            const Json& payload) {
  const apps::AppManifest& manifest = *hosted.manifest;
  if (kind == "session-list") {
    Json rows = Json::array();
    {
      const std::lock_guard lock(sessions_mutex);
      for (const auto& [user, record] : sessions)
        rows.push_back(Json::object({{"user", user}, {"alive", session_alive(record)}}));
    }
    return registry.push_final(req_id, "success",
                               Json::object({{"sessions", rows}, {"max", manifest.max_sessions}}).compact());
  }
  const Json& user = payload["user"];
  if (!user.is_string() || !apps::is_session_user(user.str())) {
    return registry.push_final(req_id, "fail", "'user' must match [A-Za-z0-9._-]{1,64}");
  }
  if (kind == "session-close") {
    bool closed = false;
    {
      const std::lock_guard lock(sessions_mutex);
      closed = sessions.contains(user.str());
    }
    if (closed) {
      forget_session(user.str());
      console().print_format("[dim]Session closed for user {}.[/]", user.str());
    }
    return registry.push_final(req_id, closed ? "success" : "fail",
                               Json::object({{"user", user}, {"closed", closed}}).compact());
  }
  try {
    registry.push_final(req_id, "success", open_session(manifest, user.str()).compact());
  } catch (const std::exception& error) {
    registry.push_final(req_id, "fail", first_chars(error.what(), 500));
  }
}

Json serve_application(const std::string& name, const std::shared_ptr<bridge::AgentRegistry>& registry,
                       const Json& sign_in, const Json& state, const Path& state_dir) {
  auto error = [](std::string message) { return Json::object({{"status", "error"}, {"message", std::move(message)}}); };
  const apps::Discovery found = apps::discover_manifests(current_dir());
  const auto entry = found.manifests.find(name);
  if (entry == found.manifests.end()) return error(fmt::format("no manifest named '{}'", name));
  const apps::AppManifest& manifest = entry->second;
  if (!apps::is_trusted(manifest))
    return error(fmt::format("'{}' is not trusted (or changed since); /app trust {}", name, name));
  apps::activate(name, manifest.prompt);
  hosted.manifest = manifest;
  registry->set_session_handler([weak = std::weak_ptr<bridge::AgentRegistry>(registry)](
                                    const std::string& req_id, const std::string& kind, const Json& payload) {
    if (const auto registry = weak.lock()) handle_session_message(*registry, req_id, kind, payload);
  });
  registry->set_app_mode(Json::object({{"approval", manifest.auto_approve ? "auto" : "ask"}}));
  // The application's agent works on the operator's account, as its trust panel says.
  registry->set_sign_in(sign_in);
  TopologyRollback rollback;
  try {
    rollback = configure_runtime(manifest, start_manifest_terminal);
  } catch (const std::exception& failure) {
    return error(fmt::format("application setup failed: {}", failure.what()));
  }
  best_effort("remove the application's old sessions", [&] { remove_tree(state_dir / "sessions"); });

  int port = manifest.port.value_or(0);
  if (port == 0 && manifest.persistent()) port = static_cast<int>(state["port"].as_int(0));
  bridge::WebBridge& web = bridge::web_bridge();
  const Outcome started = web.start({.registry = registry,
                                     .port = static_cast<uint16_t>(port),
                                     .session = sign_in,
                                     .token = state["token"].str(),
                                     .agent_id = state["local_agent_id"].str(),
                                     .profile = {name, apps::app_allowed_kinds()}});
  if (!started) {
    rollback();
    return error(started.message);
  }
  if (manifest.persistent()) apps::update_state(state_dir, Json::object({{"port", web.port()}}));

  const std::string url = web.url();
  const std::string open_url = web.url(true, "/api/local-runtime");
  const std::string agent_id = state["local_agent_id"].str();
  const std::string tools = manifest.session_tools.empty() ? "(none)" : join(manifest.session_tools, ", ");
  console().print(tui::Panel(
      tui::Text::from_markup(tui::markup(
          "[green]Hosting application {}[/]\nProject URL: {}\nBridge API: {}  agent: {}\nBridge login: {}\n[dim]POST "
          "/api/agents/<id>/send (chat, exec, approval-response, terminal operations; "
          "session-open/session-close/session-list with payload.user), GET /api/agents/<id>/updates. Header "
          "'Authorization: token <token>'. Sessions: up to {}, tools {}, approvals {}.[/]",
          name, or_default(manifest.app_url, "not configured (set app_url in the manifest)"), url, agent_id, open_url,
          manifest.max_sessions, tools, manifest.auto_approve ? "auto" : "interactive")),
      "App", "green"));
  Json outcome = Json::object({{"status", "ready"},
                               {"mode", "app"},
                               {"url", url},
                               {"app_url", manifest.app_url},
                               {"open_url", open_url},
                               {"token", web.token()},
                               {"agent_id", agent_id},
                               {"message", started.message}});
  if (manifest.command.empty()) return outcome;
  const Path log = state_dir / "app.log";
  try {
    const pid_t pid = apps::spawn_app_process(manifest.command, current_dir(),
                                              {{"QORVANE_APP_NAME", name},
                                               {"QORVANE_APP_BRIDGE_URL", url},
                                               {"QORVANE_APP_BRIDGE_OPEN_URL", open_url},
                                               {"QORVANE_APP_TOKEN", web.token()},
                                               {"QORVANE_APP_AGENT_ID", agent_id}},
                                              log);
    console().print_format("[dim]Started: {} (pid {}); output → {}[/]", manifest.command, pid, log.string());
    outcome.set("app_pid", pid);
    outcome.set("log", log.string());
  } catch (const std::exception& failure) {
    web.stop();
    rollback();
    return error(fmt::format("could not start '{}': {}", manifest.command, failure.what()));
  }
  return outcome;
}

Json serve_session(const std::string& name, const Json& launch, const std::shared_ptr<bridge::AgentRegistry>& registry,
                   const Json& sign_in, const Json& state) {
  auto error = [](std::string message) { return Json::object({{"status", "error"}, {"message", std::move(message)}}); };
  const std::string user = launch["session_user"].text();
  if (!apps::is_session_user(user)) return error("invalid session user");
  apps::activate(name, launch["prompt"].text(), user);
  const Json given = launch["manifest"].is_object()
                         ? launch["manifest"]
                         : Json::object({{"name", name},
                                         {"session_tools", launch["tools"]},
                                         {"auto_approve", launch["auto_approve"].as_bool()}});
  const auto [manifest, reason] = apps::parse_manifest(given, "<session-launch>");
  if (!manifest) return error(reason);
  if (!runtime::get_agent("primary")) return error("no primary agent in the session");
  TopologyRollback rollback;
  try {
    rollback = configure_runtime(*manifest, start_manifest_terminal, true);
  } catch (const std::exception& failure) {
    return error(fmt::format("session setup failed: {}", failure.what()));
  }
  registry->set_app_mode(Json::object({{"approval", manifest->auto_approve ? "auto" : "ask"}}));
  registry->set_sign_in(sign_in);
  bridge::WebBridge& web = bridge::web_bridge();
  const Outcome started = web.start({.registry = registry,
                                     .session = sign_in,
                                     .token = state["token"].str(),
                                     .agent_id = state["local_agent_id"].str(),
                                     .profile = {name + ":" + user, apps::session_allowed_kinds()}});
  if (!started) {
    rollback();
    return error(started.message);
  }
  if (const int64_t minutes = launch["idle_minutes"].as_int(0); minutes > 0) {
    run_in_background("app-session-idle", [minutes] {
      const Seconds limit = Seconds(static_cast<double>(minutes) * 60);
      const Seconds pause = std::min(Seconds(30), std::max(Seconds(1), limit / 4));
      while (true) {
        std::this_thread::sleep_for(pause);
        const bool busy = std::ranges::any_of(runtime::get_all_agents(), [](const runtime::AgentPtr& agent) {
          using enum runtime::AgentStatus;
          return agent->status == queued || agent->status == running || agent->status == waiting ||
                 agent->status == thinking;
        });
        if (busy || bridge::web_bridge().idle_seconds() < limit.count()) continue;
        console().print_format("[dim]Idle for {} min — closing session.[/]", minutes);
        ::kill(getpid(), SIGTERM);
        return;
      }
    });
  }
  console().print(tui::Panel(
      tui::Text::from_markup(tui::markup("[green]Session of {} for user {}[/]\nTools: {}\nApprovals: {}", name, user,
                                         primary_tools_shown(), manifest->auto_approve ? "auto" : "ask")),
      "App session", "green"));
  return Json::object({{"status", "ready"},
                       {"mode", "session"},
                       {"url", web.url()},
                       {"open_url", web.url(true, "/api/local-runtime")},
                       {"agent_id", state["local_agent_id"].str()},
                       {"token", web.token()},
                       {"message", started.message}});
}

class HostedAppPrompt final : public engine::TurnObserver {
 public:
  void before_prompt(engine::Turn& /*turn*/, const engine::Step& /*step*/, engine::PromptParts& parts) override {
    parts.hosted_application = apps::render_prompt_section();
  }
};

}  // namespace

std::unique_ptr<engine::TurnObserver> watch_hosted_app_prompt(engine::Turn& /*turn*/) {
  if (!apps::active_app()) return nullptr;
  return std::make_unique<HostedAppPrompt>();
}

bool keep_hosted_conversation(const Options& options) {
  if (options.app.empty() || options.app_state.empty() || options.depth <= 0) return false;
  try {
    const Json state = apps::load_state(options.app_state);
    const std::string conversation = state["conversation_id"].str();
    if (conversation.empty()) return false;
    // Every launch's primary is kept apart from the operator's, whose profile it would otherwise replace
    // at the next start. Only a persistent application takes its conversation up again; the others share
    // one file for the folder, emptied at each launch.
    if (state["persistent"] == Json(true)) {
      agents::set_storage_alias(runtime::primary_agent_id, conversation);
      return true;
    }
    agents::set_storage_alias(runtime::primary_agent_id,
                              fmt::format("app-{}-{}-once", options.app, apps::workspace_key(state["root"].str())));
    agents::delete_agent_state(runtime::primary_agent_id);
    return false;
  } catch (const std::exception& error) {
    console().print_format("[yellow]Application state unreadable: {}[/]", error.what());
    return false;
  }
}

void bootstrap_hosted_app(const Options& options, const std::shared_ptr<bridge::AgentRegistry>& registry,
                          const Json& sign_in) {
  if (options.app.empty() || options.app_state.empty() || options.depth <= 0) return;
  const Path state_dir = options.app_state;
  const Json state = apps::load_state(state_dir);
  const Json launch = Json::parse_or_null(options.app_options);
  // Set before any agent of the instance is configured, so that each is held to it, as with --tools.
  if (const Json& limit = launch[apps::tool_limit_key]; limit.is_array()) {
    Strings tools = limit.strings();
    if (tools.empty()) tools.emplace_back("__no_inherited_tools__");
    engine::set_startup_tool_scope(std::move(tools), {});
  }
  Json outcome;
  try {
    hosted = {.name = options.app, .state_dir = state_dir, .depth = options.depth};
    if (launch["session_user"].truthy()) {
      outcome = serve_session(options.app, launch, registry, sign_in, state);
    } else {
      outcome = serve_application(options.app, registry, sign_in, state, state_dir);
    }
  } catch (const std::exception& failure) {
    outcome = Json::object({{"status", "error"}, {"message", describe(failure)}});
  }
  try {
    apps::write_runtime(state_dir, options.app_launch_id, outcome);
  } catch (const std::exception& failure) {
    console().print_format("[red]Could not report startup to the main terminal: {}[/]", failure.what());
  }
}

}  // namespace qorvane::app
