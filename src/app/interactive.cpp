#include "app/interactive.hpp"

#include <csignal>

#include "app/agents_view.hpp"
#include "app/chat_turn.hpp"
#include "app/delegation.hpp"
#include "app/host.hpp"
#include "app/hosted_app.hpp"
#include "app/input_loop.hpp"
#include "app/launch_options.hpp"
#include "app/local_agents.hpp"
#include "app/remote_bridge.hpp"
#include "app/request_bridge.hpp"
#include "app/session_startup.hpp"
#include "app/shutdown.hpp"
#include "app/startup.hpp"
#include "app/watchdog.hpp"
#include "app/welcome.hpp"
#include "app/wiring.hpp"
#include "base/data.hpp"
#include "base/exit.hpp"
#include "base/signals.hpp"
#include "base/thread.hpp"
#include "commands/seams.hpp"
#include "commands/sessions/conversation.hpp"
#include "commands/table.hpp"
#include "extensions/setup_marks.hpp"
#include "fleet/adoption.hpp"
#include "foundation/settings.hpp"
#include "gateway/device.hpp"
#include "gateway/origins.hpp"
#include "memory/skills/gateway_sync.hpp"
#include "memory/skills/loader.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/injected_input.hpp"
#include "runtime/terminals.hpp"
#include "safety/store_guard.hpp"
#include "terminal/child_registry.hpp"
#include "terminal/term0.hpp"
#include "tools/mcp/config.hpp"
#include "tools/mcp/manager.hpp"
#include "tui/markup.hpp"
#include "tui/widgets.hpp"
#include "ui/background.hpp"
#include "ui/blocking.hpp"
#include "ui/official_messages.hpp"
#include "ui/prompt/prompt.hpp"
#include "ui/status_cache.hpp"
#include "ui/theme.hpp"

namespace qorvane::app {
namespace {

using tui::console;

/// Start-up work that shows nothing before the prompt unless it fails: it runs while the prompt is drawn, and the
/// first line waits for all of it, so a command never meets it half done.
class BackgroundStartup {
 public:
  void run(std::string name, std::function<void()> work) {
    done_.push_back(run_in_background(std::move(name), std::move(work)));
  }
  void wait() const {
    for (const Event& done : done_) done.wait();
  }

 private:
  std::vector<Event> done_;
};

/// Start-up work that the first frame does not show: it starts once the prompt is on the screen, or before whatever
/// needs it first, so that the first frame does not wait for the threads it starts. Main thread only.
class AfterFirstFrame {
 public:
  void add(std::function<void()> work) { work_.push_back(std::move(work)); }
  /// Once: later calls find nothing left.
  void run() {
    for (const auto& work : std::exchange(work_, {})) work();
  }

 private:
  std::vector<std::function<void()>> work_;
};

/// Scans the skills, so that the first turn finds the catalogue built.
void prepare_skills(const Options& options, const Json& sign_in, BackgroundStartup& startup) {
  startup.run("skill-scan", [top_level = options.top_level(), sign_in] {
    try {
      memory::load_all();
    } catch (const std::exception& error) {
      if (top_level) console().print_format("[yellow]skill loader error: {}[/]", error.what());
    }
    if (top_level) memory::start_gateway_sync(sign_in);
  });
}

void connect_mcp_servers() {
  if (!path_exists(tools::mcp_config_path())) return;
  try {
    const auto status = ui::safe_status("[dim]Connecting MCP servers…[/]");
    for (const auto& [name, outcome] : tools::mcp_manager().connect_all_enabled()) {
      console().print_text(fmt::format("mcp {}: {}", name, outcome.message), outcome ? "green" : "yellow");
    }
  } catch (const std::exception& error) {
    console().print_format("[yellow]mcp connect error: {}[/]", error.what());
  }
}

void report_term0_failure(const std::string& failure) {
  console().print_format("[dim yellow]term0 bash session init failed: {}[/]", failure);
}

std::string shell_failure() { return fmt::format("the shell {} could not be started", terminal::default_shell()); }

/// Starts the shell on a thread of its own once the first frame is on the screen, so that it comes up beside the
/// prompt rather than the frame. A shell that is no program is reported here; one that cannot be started, or ends
/// as soon as it has, is reported when that shows, above the prompt.
void start_term0(const std::string& agent_id, AfterFirstFrame& later) {
  const auto shell = terminal::prepare_term0();
  if (!shell) terminal::ensure_term0_alive();
  if (!terminal::term0_session()) return report_term0_failure(shell_failure());
  if (!runtime::station_agent(agent_id, runtime::root_terminal)) {
    return report_term0_failure(fmt::format("could not bind agent '{}' to local term0", agent_id));
  }
  if (!shell) return;
  later.add([shell] {
    run_in_background("term0-start", [shell] {
      best_effort("start the first shell", [&] { shell->start(); });
      if (shell->ended().wait_for(terminal::shell_start_wait) && !shell->closing())
        report_term0_failure(shell_failure());
    });
  });
}

void start_terminal_linking(const Json& sign_in, BackgroundStartup& startup) {
  startup.run("terminal-linking", [sign_in] {
    try {
      fleet::start_terminal_linking(sign_in, [] { return get_loop_deps(); });
    } catch (const std::exception& error) {
      console().print_format("[dim yellow]Terminal linking is unavailable: {}[/]", error.what());
    }
  });
}

/// Serves the remote side until a signal ends the run.
int run_monitor(const commands::ReplContext& repl, const std::string& agent_name) {
  if (lacks_sign_in(repl.sign_in)) {
    console().print("[red]--monitor-only requires authentication. Run /login first.[/]");
    return 1;
  }
  const std::string id = remote_bridge()->agent_id();
  if (id.empty()) {
    console().print(
        "[red]--monitor-only requires successful agent registration. Check backend URL and credentials.[/]");
    return 1;
  }
  console().print(
      tui::InlineSection(tui::markup("[green]Monitor-only mode active[/]\nAgent: [bold]{}[/] ({})\n"
                                     "Listening for remote exec/query/delegate requests…\n[dim]Ctrl+C to exit.[/]",
                                     agent_name, id),
                         "qorvane-cli monitor"));
  shutdown_requested().wait();
  shut_down(repl);
}

/// The notice of an interrupted run may show in the first frame, as before; the rest waits for it.
void start_background_chores(const Options& options, const Json& sign_in, AfterFirstFrame& later) {
  if (options.top_level() && !options.resume) run_in_background("startup-advisories", close_stale_admission);
  later.add([sign_in] {
    if (sign_in["userId"].truthy()) {
      run_in_background("official-messages", [sign_in] {
        if (ui::sync_official_messages(sign_in, gateway::QORVANE_BASE) > 0) ui::refresh_live_prompt();
      });
    }
    const Event reaped = run_in_background("orphan-reaper", [] { terminal::child_registry::reap_dead_owners(); });
    at_exit([reaped] { reaped.wait_for(3s); });  // a stubborn orphan is killed only after its grace
  });
}

void queue_first_input(const Options& options) {
  if (options.top_level() && !options.first_message.empty()) {
    console().print_text(options.first_message, "bold");
    runtime::enqueue_user_input(options.first_message);
  }
  ui::restore_typeahead();
}

}  // namespace

int announce_cancellation() {
  // Its setup is left unfinished, and its mark with it: the next start skips it.
  if (const auto loading = extensions::setup_running()) {
    console().print_format(
        "\n[yellow]Stopped while extension {} was loading. The next start skips it; /extensions info {}; install or "
        "trust it again to load it.[/]",
        tui::escape(*loading), tui::escape(*loading));
  }
  console().print("\n[dim]Cancelled. Returning to the terminal.[/]");
  return 0;
}

int run_interactive(const Options& options) {
  // Read while start-up goes on: the command table is first needed once the agents are registered, the banner's
  // and the prompt's tables when they are drawn.
  run_in_background("command-table", [] {
    commands::command_specs();
    data_json("welcome.json");
    data_json("ui/prompt_styles.json");
  });
  const ScopeExit cancellable = on_signal(SIGINT, [] { exit_process(announce_cancellation()); });
  // The terminal's background was asked for as the program began; the theme, applied with the settings, waits for
  // its answer.
  wire_commands();
  commands::seams().full_screen = !options.simple_prompt;
  commands::ReplContext repl{.depth = options.depth, .sign_in = start_up(options), .deps = get_loop_deps()};
  ui::seams().agents_view = make_agents_view(repl);
  const std::shared_ptr<RequestBridge> requests = install_request_bridge();
  requests->registry()->set_instance(
      options.depth, or_default(options.terminal_name, fmt::format("term-pid{}", getpid())), options.parent_terminal);
  const std::string agent_name =
      or_default(options.name, foundation::load_config()["agentName"].str_or(gateway::host_name()));
  if (options.top_level()) show_banner(agent_name, repl.sign_in);
  if (options.top_level()) post_update_notice();

  if (!lacks_sign_in(repl.sign_in)) remote_bridge()->start(options, agent_name, repl);
  const std::string local_agent = register_local_agents(options, repl, keep_hosted_conversation(options));
  repl.continue_turn = continue_chat_turn;
  AfterFirstFrame later;
  later.add(safety::store_guard::begin_listings);
  if (options.top_level()) open_session(options, repl);
  if (options.top_level() && !repl.live_session) {
    later.add([&repl, place = commands::place_of(repl)] {
      commands::open_live_session(repl, place);
      publish_conversation(repl);
    });
  }
  if (options.top_level()) later.add(sweep_session_files);
  BackgroundStartup startup;
  later.add([&] { prepare_skills(options, repl.sign_in, startup); });
  if (options.top_level()) connect_mcp_servers();
  warn_unmatched_tool_entries();

  wake_employees_on_triggers();
  publish_conversation(repl);
  install_shutdown_signals();
  start_background_chores(options, repl.sign_in, later);
  start_term0(local_agent, later);
  later.add([&] { start_terminal_linking(repl.sign_in, startup); });
  const auto all_started = [&] {
    later.run();
    startup.wait();
  };
  if (options.monitor_only) {
    all_started();
    return run_monitor(repl, agent_name);
  }

  later.add([directory = current_dir()] { install_terminal_watchdog(directory); });
  if (!options.app.empty()) all_started();  // what the application is served with is all there
  bootstrap_hosted_app(options, requests->registry(), repl.sign_in);
  queue_first_input(options);
  // A plain prompt draws no frame to wait for.
  if (options.simple_prompt || !console().is_terminal()) later.run();
  ui::after_first_frame([&later] { later.run(); });
  try {
    run_input_loop(options, repl, all_started);
  } catch (const Interrupted&) {
    request_shutdown();  // raised by user code in a turn: the conversation is still saved
  }
  all_started();
  shut_down(repl);
}

}  // namespace qorvane::app
