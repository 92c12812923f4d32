#include "terminal/sub_terminal.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "base/data.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "base/regex.hpp"
#include "base/shell_words.hpp"
#include "foundation/identity.hpp"
#include "runtime/terminals.hpp"
#include "runtime/triggers.hpp"
#include "terminal/child_registry.hpp"
#include "terminal/descendants.hpp"
#include "terminal/driven_instance.hpp"
#include "terminal/interactive_session.hpp"
#include "terminal/leftovers.hpp"
#include "terminal/process_table.hpp"
#include "terminal/shell_text.hpp"

namespace qorvane::terminal {
namespace {

constexpr Seconds tmux_timeout = 5s;
constexpr Seconds poll_interval = 100ms;
constexpr const char* history_start = "-2000";
/// tmux refuses a command of more than about 16 KB.
constexpr size_t literal_chars = 2000;

RunResult tmux(Strings arguments) {
  arguments.insert(arguments.begin(), "tmux");
  return run_process(arguments, {.timeout = tmux_timeout});
}

/// A rewritten last line, such as a progress bar, comes as a new line rather than as a whole new pane.
std::string pane_delta(std::string_view previous, std::string_view current) {
  std::string fresh = runtime::snapshot_delta(previous, current);
  const size_t last_line = previous.rfind('\n');
  if (fresh.size() < current.size() || last_line == previous.npos) return fresh;
  return runtime::snapshot_delta(previous.substr(0, last_line), current);
}

}  // namespace

std::shared_ptr<Session> start_sub_terminal(const std::string& command, std::optional<bool> use_tmux) {
  if (use_tmux.value_or(!env::get("TMUX").empty())) {
    auto window = std::make_shared<SubTerminalSession>(command);
    window->start();
    if (window->opened()) {
      descendants::note_tmux_window();
      return window;
    }
  }
  auto background = std::make_shared<InteractiveSession>(SessionOptions{.command = command, .keeps_descendants = true});
  background->start();
  return background;
}

SubTerminalSession::SubTerminalSession(std::string command)
    : Session(SIZE_MAX),
      command_(std::move(command)),
      window_(fmt::format("qorvane-{}-{}", getpid(), random_hex(6))),
      exit_marker_(fmt::format("__QORVANE_EXIT_{}__", random_hex(32))) {}

void SubTerminalSession::start() {
  if (opened_.exchange(true)) return;
  // The gate holds the command back until the window is set to outlast it. At the end, tmux would drop
  // whatever it has not yet read from the pane, so the shell asks for the cursor position and waits for
  // the answer, which comes only once tmux has read all that went before.
  const std::string script = fmt::format(
      R"(read -r __qorvane_start_gate; {}; __qorvane_rc=$?; printf '\n{}:%s\n' "$__qorvane_rc"; )"
      R"(stty -echo icanon eol R 2>/dev/null; printf '\033[6n'; dd bs=64 count=1 >/dev/null 2>&1; exit "$__qorvane_rc")",
      shell_join({default_shell(), "-c", command_}), exit_marker_);
  // A window gets the tmux server's environment and not ours: a nested instance would otherwise run
  // against another home, account or gateway than the one that started it. The user's own home holds
  // the private-file rules and the default home of the program.
  Strings window{"new-window", "-d", "-n", window_, "-c", current_dir().string()};
  // The mark goes with them, so that a program started there knows an agent may drive it.
  for (const char* name : {"HOME", "QORVANE_HOME", "QORVANE_ACCOUNT_ID", "QORVANE_ACCOUNT_MODE", "QORVANE_BACKEND",
                           "QORVANE_BACKEND_PROFILE", agent_mark_variable}) {
    if (const std::optional<std::string> value = env::find(name))
      window.insert(window.end(), {"-e", fmt::format("{}={}", name, *value)});
  }
  // What detaches itself in the window stays below its first process, which is not ours (see leftovers.hpp).
  window.push_back(shell_join(keeping_descendants({default_shell(), "-c", script})));
  alive_ = tmux(window).ok() && tmux({"set-window-option", "-t", window_, "remain-on-exit", "on"}).ok();
  // The first process is looked up while the gate holds the command: a command that ends at once ends it too, and
  // the tmux server reaps it before a later look, which would find nothing of it to end what it left at the close.
  if (alive_) note_first_process();
  alive_ = alive_ && send({"Enter"});
  if (!alive_) close();
}

void SubTerminalSession::note_first_process() {
  const RunResult answer = tmux({"display-message", "-p", "-t", window_, "#{pane_pid} #W #{socket_path}"});
  const Strings fields = split(trim_right(answer.out, "\n"), " ", 2);
  if (!answer.ok() || fields.size() != 3 || fields[1] != window_) return;
  const auto pid = static_cast<pid_t>(parse_int(fields[0]).value_or(0));
  {
    const std::lock_guard lock(snapshot_mutex_);
    pane_ = {pid, pid > 1 ? start_ticks(pid).value_or(0) : 0};
  }
  // So that the window is closed, and what runs there ended, after a crash as well.
  child_registry::register_window(pid, {.server = fields[2], .name = window_});
}

bool SubTerminalSession::send(const Strings& keys) {
  Strings arguments{"send-keys", "-t", window_};
  arguments.insert(arguments.end(), keys.begin(), keys.end());
  const RunResult result = tmux(arguments);
  if (result.end != RunResult::End::exited) alive_ = false;
  return result.ok();
}

bool SubTerminalSession::send_literal(std::string_view text) {
  while (!text.empty()) {
    std::string piece = first_chars(text, literal_chars);
    text.remove_prefix(piece.size());
    // An argument that ends in ";" would end the tmux command instead.
    if (piece.ends_with(';')) piece.insert(piece.size() - 1, "\\");
    if (!send({"-l", "--", piece})) return false;
  }
  return true;
}

void SubTerminalSession::send_keys(std::string_view text) { write_input(decode_send_keys(text), typing_timeout); }

bool SubTerminalSession::write_input(std::string_view bytes, Seconds timeout) {
  const Deadline deadline(timeout);
  const std::string input = normalize_newlines(bytes);
  std::string_view rest = input;
  while (alive_ && !deadline.expired()) {
    const size_t named = rest.find_first_of(std::string_view("\n\0", 2));
    if (!send_literal(rest.substr(0, named))) return false;
    if (named == rest.npos) return true;
    if (!send({rest[named] == '\n' ? "Enter" : "C-Space"})) return false;
    rest.remove_prefix(named + 1);
  }
  return false;
}

std::string SubTerminalSession::synchronise() {
  const std::lock_guard lock(snapshot_mutex_);
  if (!opened_ || returncode_ >= 0) return "";
  const RunResult capture = tmux({"capture-pane", "-p", "-J", "-t", window_, "-S", history_start});
  if (!capture.ok()) return "";
  auto [pane, status] = split_once(decode_lossy(capture.out), exit_marker_ + ":");
  // The blank rows below the cursor are not output: they would keep two snapshots from overlapping.
  pane = trim_right(pane);
  const std::string fresh = pane_delta(snapshot_, pane);
  snapshot_ = std::move(pane);
  record(fresh, fresh);
  if (const auto code = parse_int(first_line(status))) returncode_ = static_cast<int>(*code);
  return fresh;
}

std::string SubTerminalSession::read_output(Seconds /*timeout*/) { return synchronise(); }

runtime::OutputSlice SubTerminalSession::output_slice(size_t offset) {
  synchronise();
  return Session::output_slice(offset);
}

void SubTerminalSession::wait_for_end(Seconds timeout, const Event& cancel) {
  const Deadline deadline(timeout);
  while (!cancel.wait_for(std::min(poll_interval, deadline.remaining()))) {
    synchronise();
    if (deadline.expired() || !is_alive()) return;
  }
}

bool SubTerminalSession::is_alive() {
  if (!alive_) return false;
  const RunResult answer = tmux({"display-message", "-p", "-t", window_, "#{pane_dead} #{pane_dead_status} #W"});
  if (answer.end != RunResult::End::exited) return false;
  // For a window that is gone, tmux may answer about another one rather than fail.
  const Strings fields = split(trim_right(answer.out, "\n"), " ");
  const bool present = answer.ok() && fields.size() == 3 && fields[2] == window_;
  if (present && fields[0] != "1") return true;
  if (present) {
    synchronise();
    if (returncode_ < 0) returncode_ = static_cast<int>(parse_int(fields[1]).value_or(-1));
  }
  alive_ = false;
  return false;
}

int SubTerminalSession::returncode() {
  is_alive();
  return returncode_;
}

void SubTerminalSession::close() {
  alive_ = false;
  if (!opened_.exchange(false)) return;
  // What runs in the window is the tmux server's child, not ours: closing the window hangs it up, and what ignores
  // that, or left the pane's session, would live on. All that runs there is ended, after a short grace.
  const auto [pane, start] = [this] {
    const std::lock_guard lock(snapshot_mutex_);
    return pane_;
  }();
  std::vector<ProcessRecord> left = what_runs_in(pane, start);
  tmux({"kill-window", "-t", window_});
  std::ranges::move(what_runs_in(pane, start), std::back_inserter(left));
  end_together(left, leftover_grace);
  child_registry::unregister_group(pane);
}

std::string build_connected_subterminal_cmd(const NestedInstance& instance) {
  static const Regex variable_name("[A-Z_][A-Z0-9_]*");
  const std::string parent = or_default(instance.parent_terminal, runtime::root_terminal);
  const std::string id =
      or_default(instance.terminal_id, foundation::child_terminal_id(instance.terminal_name, parent));

  std::string line = instance.cwd.empty() ? "" : fmt::format("cd -- {} && ", shell_quote(instance.cwd));
  line += "QORVANE_TERMINAL_ID=" + shell_quote(id);
  for (const auto& [name, value] : instance.env) {
    if (!variable_name.full_match(name)) throw ValueError("invalid environment variable name: " + quote_literal(name));
    line += fmt::format(" {}={}", name, shell_quote(value));
  }
  Strings words{executable_path().string(), "--depth", std::to_string(std::max(1, instance.depth))};
  words.insert(words.end(), {"--terminal-name", instance.terminal_name, "--parent-terminal", parent});
  if (!instance.remote_parent_id.empty()) words.insert(words.end(), {"--remote-parent-id", instance.remote_parent_id});
  if (instance.auto_connect) words.emplace_back("--connect");
  words.insert(words.end(), instance.extra_args.begin(), instance.extra_args.end());
  return line + " " + shell_join(words);
}

}  // namespace qorvane::terminal
