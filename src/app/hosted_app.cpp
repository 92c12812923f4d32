#include "app/hosted_app.hpp"

#include <unistd.h>

#include "bridge/app_host.hpp"
#include "bridge/web_bridge.hpp"
#include "engine/system_prompt.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"
#include "tui/panel.hpp"
#include "tui/text.hpp"

namespace qorvane::app {
namespace {

namespace apps = bridge::apps;
using tui::console;

Json serve_application(const std::string& name, const std::shared_ptr<bridge::AgentRegistry>& registry,
                       const Json& sign_in, const Json& state, const Path& state_dir) {
  auto error = [](std::string message) { return Json::object({{"status", "error"}, {"message", std::move(message)}}); };
  const apps::Discovery found = apps::discover_manifests(current_dir());
  const auto entry = found.manifests.find(name);
  if (entry == found.manifests.end()) return error(fmt::format("no manifest named '{}'", name));
  const apps::AppManifest& manifest = entry->second;
  if (!apps::is_trusted(manifest))
    return error(fmt::format("'{}' is not trusted (or changed since); /app trust {}", name, name));
  if (!manifest.agent.empty() || !manifest.agents.empty() || !manifest.terminals.empty()) {
    return error(
        "application setup failed: agent profiles, child agents and terminals of a manifest are not supported");
  }
  apps::activate(name, manifest.prompt);
  registry->set_app_mode(Json::object({{"approval", manifest.auto_approve ? "auto" : "ask"}}));
  best_effort([&] { remove_tree(state_dir / "sessions"); });

  int port = manifest.port.value_or(0);
  if (port == 0 && manifest.persistent()) port = static_cast<int>(state["port"].as_int(0));
  bridge::WebBridge& web = bridge::web_bridge();
  const Outcome started = web.start({.registry = registry,
                                     .port = static_cast<uint16_t>(port),
                                     .session = sign_in,
                                     .token = state["token"].str(),
                                     .agent_id = state["local_agent_id"].str(),
                                     .profile = {name, apps::app_allowed_kinds()}});
  if (!started) return error(started.message);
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
    return error(fmt::format("could not start '{}': {}", manifest.command, failure.what()));
  }
  return outcome;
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

void bootstrap_hosted_app(const Options& options, const std::shared_ptr<bridge::AgentRegistry>& registry,
                          const Json& sign_in) {
  if (options.app.empty() || options.app_state.empty() || options.depth <= 0) return;
  const Path state_dir = options.app_state;
  const Json state = apps::load_state(state_dir);
  const Json launch = Json::parse_or_null(options.app_options);
  Json outcome;
  try {
    if (launch["session_user"].truthy()) {
      outcome = Json::object({{"status", "error"}, {"message", "per-user sessions are not supported"}});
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
