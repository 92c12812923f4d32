/*
 * Watches terminals for lines that match a pattern and for the end of their process, and sends
 * both to agents as messages. A background thread scans the terminals at an interval: each scan
 * reads the session, compares its output with the text seen last time, matches the new lines and
 * buffers the hits until a batch is full or the output falls quiet. The registry lock guards the
 * trigger state and the scanner itself, but is released while output is matched and messages are
 * sent. Before a delivery, each agent that wrote to the terminal is checked against the one to be
 * woken.
 */
#include "runtime/triggers.hpp"

#include "base/regex.hpp"
#include "base/thread.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/diagnostics.hpp"
#include "runtime/inbox.hpp"
#include "runtime/seams.hpp"
#include "runtime/terminals.hpp"

namespace qorvane::runtime {
namespace {

constexpr double completed_retention_seconds = 600;
constexpr const char* scanner_thread_name = "trigger-scanner";

// The thread waits on a copy of `stop`, which shares its state with this one; `ended` comes from
// the thread's launch and lets the stopping side wait for it.
struct Scanner {
  Event stop;
  Event ended;
};
/// Guarded by the registry lock.
std::optional<Scanner> running_scanner;

// Fails at the first writer for whom `tools_beyond` names a tool; an empty answer lets that writer
// pass. A terminal without writers passes for any target.
Outcome check_writers(const std::vector<std::pair<std::string, StatePtr>>& writers, const std::string& target_id) {
  for (const auto& [writer, state] : writers) {
    if (const std::string beyond = seams().tools_beyond(*state, writer, target_id); !beyond.empty()) {
      return Outcome::failure(fmt::format(
          "what it prints may be agent '{}''s, which typed or ran a command there, and '{}' may use tools that the "
          "lists of '{}' leave out ({})",
          writer, target_id, writer, beyond));
    }
  }
  return Outcome::success();
}

/// Messages to send once the registry lock is released: a delivery may start an assignment.
struct Deliveries {
  Strings targets;
  std::vector<std::pair<std::string, StatePtr>> writers;
  Json::Array messages;

  void send() const {
    for (const std::string& target : targets) {
      // Without this, a pass with nothing to send would still check the writers and log a refusal
      // each time.
      if (messages.empty()) break;
      // The bytes matched may be a narrower agent's, which must not set a wider one to work.
      if (const Outcome allowed = check_writers(writers, target); !allowed) {
        diag("trigger_wake_refused", Json::object({{"agent_id", target}, {"reason", allowed.message}}));
        continue;
      }
      for (const Json& message : messages) send_terminal_event(target, message);
    }
  }
};

/// The length of the longest end of `previous` that starts `current`, by the prefix function.
size_t overlap_length(std::string_view previous, std::string_view current) {
  // `border[i]` is the length of the longest proper start of `current` that also ends at position
  // i. It tells where to resume after a mismatch, so the time stays linear in both texts.
  std::vector<size_t> border(current.size(), 0);
  // Also falls back when all of `current` is matched already, as there is no next character to
  // compare. `current` must not be empty; `snapshot_delta` returns before that case.
  const auto extend = [&](size_t length, char next) {
    while (length > 0 && (length == current.size() || current[length] != next)) length = border[length - 1];
    return current[length] == next ? length + 1 : 0;
  };
  for (size_t i = 1; i < current.size(); ++i) border[i] = extend(border[i - 1], current[i]);
  // For "abcab" followed by "abd", the length runs 1, 2, 0, 1, 2: the shared part is "ab" and only
  // "d" is new.
  size_t length = 0;
  for (const char next : previous) length = extend(length, next);
  return length;
}

// Compares whole lines, trying the longest shared run first. Without a shared line all of
// `current` counts as new.
std::string lines_after_overlap(std::string_view previous, std::string_view current) {
  const auto before = line_views(previous);
  const auto after = line_views(current);
  for (auto shared = static_cast<ptrdiff_t>(std::min(before.size(), after.size())); shared > 0; --shared)
    if (std::equal(before.end() - shared, before.end(), after.begin()))
      return join(std::span(after).subspan(static_cast<size_t>(shared)), "\n");
  return std::string(current);
}

// Ignores case and takes the escape codes out first, so that a colour change inside a word does
// not hide it. A line counts once however often it matches, and an invalid pattern matches
// nothing.
std::vector<TriggerMatch> matching_lines(const std::string& pattern, std::string_view text) {
  std::vector<TriggerMatch> matches;
  const std::optional<Regex> regex = Regex::compile(pattern, Regex::icase);
  if (!regex) return matches;
  for (const std::string_view raw : line_views(text)) {
    const std::string line = strip_ansi(raw);
    // A line that exhausts the matcher's limits counts as no match.
    best_effort("match a trigger", [&] {
      if (const auto match = regex->search(line)) matches.push_back({trim(line), match->str()});
    });
  }
  return matches;
}

// Call with the registry lock held. The buffer is emptied as it is taken, so no match is sent
// twice; all its lines go into one message, where `line` and `match` come from the first.
void flush_matches(TerminalInfo& terminal, Deliveries& out) {
  const std::vector<TriggerMatch> matches = std::exchange(terminal.trigger.buffer, {});
  if (matches.empty()) return;
  Strings lines;
  for (const TriggerMatch& match : matches) lines.push_back(match.line);
  out.messages.push_back(Json::object({{"type", "watch.trigger"},
                                       {"terminal", terminal.name},
                                       {"lines", lines},
                                       {"line", lines.front()},
                                       {"match", matches.front().match},
                                       {"pattern", terminal.trigger_pattern},
                                       {"count", lines.size()},
                                       {"text", join(lines, "\n")}}));
}

/// Reads and matches without the lock, and keeps the result unless the trigger was changed meanwhile.
void examine(TerminalInfo& terminal, ShellSession& session, Deliveries& out) {
  RegistryLock lock = lock_registry();
  const std::string pattern = terminal.trigger_pattern;
  const std::optional<std::string> cursor = terminal.trigger.cursor;
  if (pattern.empty()) return;
  lock.unlock();
  std::string output = session.full_output();
  // Without a cursor the whole output counts as new.
  const std::string fresh = snapshot_delta(cursor.value_or(""), output);
  std::vector<TriggerMatch> matches = matching_lines(pattern, fresh);
  const auto batch = static_cast<size_t>(foundation::config_int("trigger_max_per_scan"));
  const Seconds debounce(foundation::config_number("trigger_debounce_ms") / 1000);
  lock.lock();

  TriggerProgress& progress = terminal.trigger;
  // Another pass or a new trigger got in while the lock was released. These matches belong to the
  // old state, and keeping them could report lines twice or under the wrong pattern.
  if (terminal.trigger_pattern != pattern || progress.cursor != cursor) return;
  if (!fresh.empty()) progress.cursor = std::move(output);
  for (TriggerMatch& match : matches) {
    progress.buffer.push_back(std::move(match));
    progress.last_match = Clock::now();
    // With a batch of 3, seven matches in one pass give two messages of three, and the seventh
    // waits in the buffer.
    if (progress.buffer.size() >= batch) flush_matches(terminal, out);
  }
  // Reached in passes without new output too, which is how a remainder goes out once the terminal
  // falls quiet. Each further match starts the wait again.
  if (elapsed_since(progress.last_match) >= debounce) flush_matches(terminal, out);
}

void record_end(TerminalInfo& terminal, int status, Deliveries& out) {
  terminal.completed_at = unix_time();
  terminal.returncode = status >= 0 ? std::optional(status) : std::nullopt;
  // Sends what is still buffered before the exit message, without waiting for the debounce, so
  // that agents read the last lines first.
  flush_matches(terminal, out);
  out.messages.push_back(
      Json::object({{"type", "terminal.exit"},
                    {"terminal", terminal.name},
                    {"returncode", terminal.returncode},
                    {"pattern", terminal.trigger_pattern.empty() ? Json() : Json(terminal.trigger_pattern)}}));
}

/// The root stays whatever becomes of its shell: it is revived in place, and everything hangs below it.
bool is_due_for_removal(const TerminalInfo& terminal) {
  if (!terminal.completed_at || terminal.name == root_terminal) return false;
  // Without `retain_completed` a terminal is due as soon as its end is recorded; otherwise it
  // stays for the retention time.
  return !terminal.retain_completed || unix_time() - *terminal.completed_at >= completed_retention_seconds;
}

void scan(const TerminalPtr& terminal) {
  const SessionPtr session = guarded(terminal->session);
  if (!session) return;
  session->read_output(0s);
  // Not alive is not enough: a linked terminal out of reach comes back once its instance answers again.
  const bool ended = session->has_ended();
  // Reads once more after the end was observed, to catch what the process printed between the
  // first read and its exit.
  session->read_output(0s);
  Deliveries deliveries;
  examine(*terminal, *session, deliveries);
  const int status = ended ? session->returncode() : -1;

  RegistryLock lock = lock_registry();
  // The session is compared again under the lock: if the terminal was given a new one meanwhile,
  // the end of the old one must not be recorded against it.
  const auto has_ended = [&] { return ended && terminal->session == session; };
  if (has_ended() && !terminal->completed_at) record_end(*terminal, status, deliveries);
  deliveries.targets = terminal->trigger_agent_ids;
  deliveries.writers = terminal->writers;
  lock.unlock();
  deliveries.send();

  lock.lock();
  // The lock was released for the delivery, so everything is checked again, including that the
  // name still belongs to this terminal and not to a successor.
  if (has_ended() && is_due_for_removal(*terminal) && get_terminal(terminal->name) == terminal)
    unregister_terminal(std::string(terminal->name));
}

}  // namespace

// Tries the cheap case first: output that only grew, "ab" to "abc", gives "c". An empty `previous`
// also ends there and returns all of `current`. Next comes an overlap by characters, then one by
// lines.
std::string snapshot_delta(std::string_view previous, std::string_view current) {
  if (current.empty()) return {};
  if (current.starts_with(previous)) return std::string(current.substr(previous.size()));
  if (const size_t overlap = overlap_length(previous, current)) return std::string(current.substr(overlap));
  return lines_after_overlap(previous, current);
}

bool set_terminal_trigger(const std::string& name, const std::string& pattern,
                          const std::optional<Strings>& agent_ids) {
  const SessionPtr session = terminal_session(name);
  std::string output = session && !pattern.empty() ? session->full_output() : "";
  const RegistryLock lock = lock_registry();
  const TerminalPtr terminal = get_terminal(name);
  if (!terminal) return false;
  terminal->trigger_pattern = pattern;
  if (pattern.empty()) {
    terminal->trigger_agent_ids.clear();
    terminal->trigger = {};
    return true;
  }
  if (agent_ids) terminal->trigger_agent_ids = *agent_ids;
  std::erase(terminal->trigger_agent_ids, "");
  // Matches of the former pattern would otherwise be sent under the new one.
  terminal->trigger.buffer.clear();
  // An existing cursor stays, so a changed pattern carries on where the last scan stopped; a new
  // trigger starts after the present output.
  if (!terminal->trigger.cursor) terminal->trigger.cursor = std::move(output);
  // Takes the registry lock again while it is held here, so that lock has to be recursive.
  start_trigger_scanner();
  return true;
}

void scan_terminals() {
  for (const TerminalPtr& terminal : get_all_terminals())
    best_effort("scan a terminal for triggers", [&] { scan(terminal); });
}

void note_terminal_writer(TerminalInfo& terminal, const std::string& agent_id, const StatePtr& state) {
  if (agent_id.empty() || !state) return;
  const RegistryLock lock = lock_registry();
  // Keeps one entry for each agent, with the state it had when it last wrote.
  std::erase_if(terminal.writers, [&](const auto& writer) { return writer.first == agent_id; });
  terminal.writers.emplace_back(agent_id, state);
}

Outcome check_writers_may_wake(const TerminalInfo& terminal, const std::string& target_id) {
  RegistryLock lock = lock_registry();
  const auto writers = terminal.writers;
  lock.unlock();
  return check_writers(writers, target_id);
}

void start_trigger_scanner() {
  const RegistryLock lock = lock_registry();
  if (running_scanner) return;
  const Event stop;
  // The wait comes before the scan, so the first pass runs one interval after the start. The
  // interval is read anew each time, and setting `stop` ends the wait at once.
  running_scanner = {stop, run_in_background(scanner_thread_name, [stop] {
                       while (!stop.wait_for(foundation::config_seconds("trigger_scan_interval"))) scan_terminals();
                     })};
}

void stop_trigger_scanner() {
  RegistryLock lock = lock_registry();
  // Taking the scanner out under the lock leaves it to one caller to stop, and lets a new one
  // start straight away.
  const std::optional<Scanner> scanner = std::exchange(running_scanner, std::nullopt);
  lock.unlock();
  if (!scanner) return;
  scanner->stop.set();
  // A stop called from the scanner's own thread would wait for itself. Others wait a second at
  // most, so a long scan may still be finishing on return.
  if (thread_name() != scanner_thread_name) scanner->ended.wait_for(1s);
}

}  // namespace qorvane::runtime
