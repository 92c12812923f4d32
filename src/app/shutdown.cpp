#include "app/shutdown.hpp"

#include <unistd.h>

#include <csignal>

#include "agents/tools/live_block.hpp"
#include "app/remote_bridge.hpp"
#include "base/exit.hpp"
#include "base/signals.hpp"
#include "base/thread.hpp"
#include "bridge/app_host.hpp"
#include "bridge/web_bridge.hpp"
#include "commands/sessions/conversation.hpp"
#include "context/consolidation.hpp"
#include "runtime/agents.hpp"
#include "runtime/terminals.hpp"
#include "runtime/triggers.hpp"
#include "sessions/lease.hpp"
#include "terminal/arbiter.hpp"
#include "tools/mcp/manager.hpp"
#include "ui/seams.hpp"
#include "web/browser/registry.hpp"

namespace qorvane::app {
namespace {

/// How long the main thread has to leave what it is doing, and how long the whole shutdown may take.
constexpr Seconds main_thread_patience = 1s;
constexpr Seconds grace = 8s;

std::atomic<bool> requested = false;
std::atomic<bool> claimed = false;
Locked<commands::ReplContext> published;

/// Saves and stops everything and leaves; the caller has the shutdown to itself.
[[noreturn]] void finish_shutdown(const commands::ReplContext& repl);

}  // namespace

const Event& shutdown_requested() {
  static const Event event;
  return event;
}

void install_shutdown_signals() {
  // A closing terminal may hang up twice and end the input as well, so only the others can insist. Ctrl+\ (SIGQUIT)
  // reaches us wherever the terminal keeps its signals, as while a turn runs: it quits as SIGTERM does, saving the
  // session, rather than dumping core and losing it.
  static const std::array handlers{on_signal(SIGINT, demand_shutdown), on_signal(SIGTERM, demand_shutdown),
                                   on_signal(SIGQUIT, demand_shutdown), on_signal(SIGHUP, request_shutdown)};
}

void request_shutdown() {
  if (requested.exchange(true)) return;
  shutdown_requested().set();
  run_in_background("shutdown", [] {
    sleep_for(main_thread_patience);
    // Once the main thread has the shutdown this thread waits holding nothing, so that the leak check at exit
    // has nothing of it to look for.
    if (claimed.exchange(true)) Event().wait();
    finish_shutdown(published.get());
  });
  run_in_background("shutdown-limit", [] {
    sleep_for(grace);
    force_exit(0);
  });
}

void demand_shutdown() {
  if (!requested) return request_shutdown();
  write_all(tui::screen().fd(),
            isatty(tui::screen().fd()) ? "\r\n\x1b[31mForced exit.\x1b[0m\r\n" : "\nForced exit.\n");
  force_exit(1);
}

void publish_conversation(const commands::ReplContext& repl) { published.set(repl); }

void stop_everything(const commands::ReplContext& repl) {
  best_effort("stop the trigger scanner", runtime::stop_trigger_scanner);
  best_effort("close all terminals", runtime::close_all_terminals);
  best_effort("close all agents", runtime::close_all_agents);
  best_effort("close all browser sessions", web::close_all_browser_sessions);
  best_effort("shut down the MCP servers", [] { tools::mcp_manager().shutdown(); });
  if (repl.interactive_session)
    best_effort("close the interactive session", [&] { repl.interactive_session->close(); });
  best_effort("unregister from the remote bridge", [] { remote_bridge()->unregister(); });
  best_effort("stop the web bridge", [] { bridge::web_bridge().stop(); });
  best_effort("stop the application processes", [] { bridge::apps::stop_app_processes(2s); });
  terminal::get_arbiter().shutdown();
}

void shut_down(const commands::ReplContext& repl) {
  if (claimed.exchange(true)) Event().wait();  // the other thread ends the process
  finish_shutdown(repl);
}

namespace {

void finish_shutdown(const commands::ReplContext& repl) {
  best_effort("close the Agents view", [] { ui::seams().agents_view->close(); });
  best_effort("stop the parallel live displays", agents::stop_all_parallel_live_displays);
  const ScopeExit plain_screen = tui::screen().suspend();
  if (repl.depth == 0 && requested) tui::console().print("\n[yellow]Shutting down...[/]", {.urgent = true});
  // A memory pass that has ended by now has its mark saved as it stands.
  best_effort("settle the idle mark", [&] { context::settle_idle_mark(*repl.state); });
  commands::persist_conversation(repl);
  // One that never began holds nothing for the next start to archive, which only a start on this very terminal
  // would do.
  if (repl.chat_history->empty()) {
    best_effort("close the empty session", [&] { sessions::close_live_session(repl.live_session); });
  }
  stop_everything(repl);
  exit_process(0);
}

}  // namespace

}  // namespace qorvane::app
