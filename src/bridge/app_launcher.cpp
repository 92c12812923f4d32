/*
 * Runs a hosted application in a nested instance inside a sub-terminal, follows the runtime record
 * it reports, and prints the outcome. A launch clears the old record, starts the instance under a
 * random launch id, registers its session, then notes folder and id in a shared map. Later calls
 * use that map to find the record, while the terminal registry alone decides whether an
 * application counts as running. Closing goes the other way: signal, wait, unregister, forget.
 */
#include "bridge/app_launcher.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <thread>

#include "base/env.hpp"
#include "base/hash.hpp"
#include "base/locked.hpp"
#include "base/thread.hpp"
#include "runtime/terminals.hpp"
#include "terminal/sub_terminal.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"
#include "tui/panel.hpp"
#include "tui/text.hpp"

namespace qorvane::bridge::apps {
namespace {

using tui::console;

// What is needed to read a launch's record back: the folder it lies in, and the id that tells it
// from the record of another launch.
struct Launch {
  Path state_dir;
  std::string launch_id;
};
// Keyed by application name and built at first use. Launches, closes and background threads share
// the process, so the map is reached only through its lock.
Locked<std::map<std::string, Launch>>& launches() {
  static Locked<std::map<std::string, Launch>> records;
  return records;
}

// A matching name proves nothing, since any terminal may be called the same; the marker command
// set at registration decides. A null terminal gives false.
bool is_this_apps(const runtime::TerminalPtr& terminal, const std::string& app) {
  return terminal && is_app_terminal(terminal->command, app);
}

bool alive(const runtime::TerminalPtr& terminal) {
  return terminal && terminal->session && terminal->session->is_alive();
}

std::string exit_tail(const runtime::SessionPtr& session) {
  Strings lines;
  for (const std::string& line : split_lines(strip_ansi(session->full_output()))) {
    if (!trim(line).empty()) lines.push_back(trim_right(line, "\r"));
  }
  const size_t from = lines.size() > 25 ? lines.size() - 25 : 0;
  const std::string tail = join(std::span(lines).subspan(from), "\n");
  return tail.size() > 4000 ? tail.substr(tail.size() - 4000) : tail;
}

// Each known status returns from its own branch; whatever is left, "timeout" included, falls
// through to the last message.
void report(const std::string& app, const Json& runtime) {
  const std::string status = runtime["status"].str();
  if (status == "ready") {
    std::string body = tui::markup("[green]{} is running in sub-terminal {}[/]", app, app);
    if (runtime["mode"].str() == "app") {
      body += runtime["app_url"].str().empty() ? "\n[dim]Project URL: not configured — set app_url in the manifest.[/]"
                                               : tui::markup("\nProject URL: {}", runtime["app_url"].str());
    }
    if (!runtime["url"].str().empty()) body += tui::markup("\nBridge API: {}", runtime["url"].str());
    if (!runtime["open_url"].str().empty()) body += tui::markup("\nBridge login: {}", runtime["open_url"].str());
    if (!runtime["log"].str().empty()) body += tui::markup("\nApp log: {}", runtime["log"].str());
    body += tui::markup(
        "\n[dim]It has its own agent and its own conversation. /t opens the terminal list; /app stop {} closes it.[/]",
        app);
    return console().print(tui::Panel(tui::Text::from_markup(body), app, "green"));
  }
  if (status == "error") {
    console().print_format("[red]{} could not start in sub-terminal {}: {}[/]", app, app,
                           or_default(runtime["message"].str(), "unknown error"));
    return console().print("[dim]/t to look at the sub-terminal; running the command again replaces it.[/]");
  }
  if (status == "exited") {
    // The exit status is recorded on a best-effort basis, so it may be absent; -1 then leaves the
    // code out of the message.
    const int64_t code = runtime["returncode"].as_int(-1);
    console().print_format("[red]Sub-terminal {} exited before {} was ready{}.[/]", app, app,
                           code == -1 ? "" : fmt::format(" (exit code {})", code));
    if (const std::string tail = runtime["output_tail"].str(); !tail.empty()) {
      // Built as plain text rather than from markup, so square brackets printed by the program are
      // not read as styling.
      console().print(tui::Panel(tui::Text(tail), "Last output of the sub-terminal", "red"));
    }
    return;
  }
  console().print_format("[yellow]{} is not ready after waiting; /t to look at sub-terminal {}.[/]", app, app);
}

}  // namespace

std::pair<runtime::SessionPtr, std::string> spawn_app_terminal(const AppTerminal& spec) {
  const std::string launch_id = random_hex(16);
  // Must come before the start: done later, it could delete the record that the new instance has
  // just written.
  clear_runtime(spec.directory);
  const std::string command = terminal::build_connected_subterminal_cmd({
      .terminal_name = spec.name,
      .parent_terminal = "term0",
      .terminal_id = spec.state["terminal_id"].str(),
      .extra_args = {"--app", spec.app, "--app-state", spec.directory.string(), "--app-launch-id", launch_id,
                     "--app-options", spec.options.dump({.compact = true, .ascii = true})},
      .depth = spec.depth,
      .env = spec.env,
      .cwd = spec.cwd.string(),
  });
  runtime::SessionPtr session = terminal::start_sub_terminal(command, spec.use_tmux);
  // Gives a command that fails at once the time to do so, so that it is reported here. A later
  // death is noticed by the wait in launch_app.
  std::this_thread::sleep_for(100ms);
  if (!session->is_alive()) throw Error(fmt::format("could not start sub-terminal '{}'", spec.name));
  session->read_output(100ms);
  try {
    runtime::register_terminal({.session = session,
                                .command = terminal_command(spec.name),
                                .depth = 0,
                                .name = spec.name,
                                .parent_terminal = "term0"});
  } catch (const std::exception& error) {
    // Without a registry entry nothing could find this session by name to stop it, so it is closed
    // before the error goes on.
    session->close();
    throw Error(fmt::format("could not register sub-terminal '{}': {}", spec.name, error.what()));
  }
  return {session, launch_id};
}

Json launch_app(const AppManifest& manifest, bool wait, const std::optional<Strings>& tool_limit) {
  const std::string& app = manifest.name;
  if (const runtime::TerminalPtr existing = runtime::get_terminal(app)) {
    if (!is_this_apps(existing, app)) {
      if (alive(existing)) {
        console().print_format("[red]A terminal named {} already exists and is not {}'s. /terminate {} first.[/]", app,
                               app, app);
        return {};
      }
      runtime::unregister_terminal(app);
    } else {
      std::optional<Launch> recorded;
      // The entry is copied out and the lock released with this statement, so the runtime file is
      // read without holding it.
      if (const auto records = launches().lock(); records->contains(app)) recorded = records->at(app);
      Json runtime = recorded ? read_runtime(recorded->state_dir) : Json::object();
      // A record from another launch counts as no status at all; a living terminal is then taken
      // to be still starting.
      const bool current = recorded && runtime["launch_id"].str() == recorded->launch_id;
      const std::string status = current ? runtime["status"].str() : std::string();
      if (alive(existing) && status == "ready") {
        report(app, runtime);
        return runtime;
      }
      // Starting again here would put two instances on one state folder. Only a dead terminal, or
      // a living one that reported an error, goes on to be replaced.
      if (alive(existing) && status != "error") {
        console().print_format("[dim]{} is still starting in sub-terminal {}.[/]", app, app);
        return Json::object({{"status", "launching"}});
      }
      runtime::unregister_terminal(app);
      launches().lock()->erase(app);
    }
  }
  const auto [directory, state] = ensure_state(app, current_dir(), manifest.persistent());
  runtime::SessionPtr session;
  std::string launch_id;
  try {
    Json options = Json::object();
    // The key is set only when a limit was given, so an empty list, which allows no tool, stays
    // distinct from no limit.
    if (tool_limit) options.set(tool_limit_key, Json(Json::Array(tool_limit->begin(), tool_limit->end())));
    std::tie(session, launch_id) =
        spawn_app_terminal({.name = app, .app = app, .directory = directory, .state = state, .options = options});
  } catch (const std::exception& error) {
    console().print_text(error.what(), "red");
    return {};
  }
  launches().lock()->insert_or_assign(app, Launch{directory, launch_id});
  console().print_format("[dim]Starting {} in sub-terminal {} with its own agent{}…[/]", app, app,
                         manifest.persistent() ? " (login, data and conversation persist for this folder)" : "");
  // Captures copies because it may run on a background thread after launch_app has returned. The
  // liveness check ends the wait early when the instance dies, instead of using up the 90 seconds.
  auto await = [app, directory, launch_id, session] {
    Json runtime = wait_runtime(directory, launch_id, 90s, [session] { return session->is_alive(); });
    if (runtime["status"].str() == "exited") {
      best_effort("record the application's exit status", [&] { runtime.set("returncode", session->returncode()); });
      best_effort("record the application's last output", [&] { runtime.set("output_tail", exit_tail(session)); });
    }
    report(app, runtime);
    return runtime;
  };
  if (wait) return await();
  run_in_background("app-launch-" + app, [await] { await(); });
  return Json::object({{"status", "launching"}});
}

// True says that the terminal lives, not that the application is ready: one still starting counts
// too.
bool app_running(const std::string& app) {
  const runtime::TerminalPtr terminal = runtime::get_terminal(app);
  return is_this_apps(terminal, app) && alive(terminal);
}

/// Lets the nested instance shut down by itself, which stops its application's processes, then closes it.
bool close_app(const std::string& app) {
  const runtime::TerminalPtr terminal = runtime::get_terminal(app);
  if (!is_this_apps(terminal, app)) return false;
  // The pid must be positive, because kill would take 0 as this process's own group and -1 as
  // every process it may signal.
  if (const runtime::SessionPtr session = terminal->session; session && session->is_alive() && session->pid() > 0) {
    ::kill(session->pid(), SIGTERM);
    // Waits at most 80 times 100 ms, about 8 seconds, and leaves as soon as the instance has gone.
    for (int i = 0; i < 80 && session->is_alive(); ++i) std::this_thread::sleep_for(100ms);
  }
  runtime::unregister_terminal(app);
  launches().lock()->erase(app);
  return true;
}

}  // namespace qorvane::bridge::apps
