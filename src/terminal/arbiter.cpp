/*
 * Shares one terminal among threads and turns its bytes into keys. `hold` waits until no other
 * thread has the terminal, pushes a scope onto the shared Holder and applies its mode; the end of
 * the session runs `release`, which brings back the outer mode or the state between holders. Key
 * reads pass from `read_input` through the parser into the inbox, and both live in the Holder, so
 * nested holds share waiting keys. `mutex_` guards the holder and its scopes, and nested holds
 * must end innermost first, because `release` pops the last scope.
 */
#include "terminal/arbiter.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <deque>
#include <thread>
#include <vector>

#include "base/exit.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "terminal/debug_trace.hpp"
#include "tui/deliberate_keys.hpp"

namespace qorvane::terminal {
namespace {

/// The pause after which a lone ESC is the Esc key.
constexpr Seconds escape_gap = 50ms;
constexpr size_t read_limit = 4096;
constexpr std::string_view mode_reset = "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1015l\x1b[?1006l\x1b[?2004l\x1b[?25h";

// Callers pass the pristine attributes each time, so modes never build on one another.
termios attributes_for(Mode mode, termios attributes) {
  if (mode == Mode::cooked || mode == Mode::external) return attributes;
  attributes.c_lflag &= ~tcflag_t{ECHO | ICANON};
  // Outside canonical mode these make a read return as soon as one byte is there. They need
  // setting, as some systems keep VEOF and VEOL in the same slots.
  attributes.c_cc[VMIN] = 1;
  attributes.c_cc[VTIME] = 0;
  if (mode == Mode::raw) {
    attributes.c_iflag &=
        ~tcflag_t{IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF};
    attributes.c_oflag &= ~tcflag_t{OPOST};
    attributes.c_cflag = (attributes.c_cflag & ~tcflag_t{PARENB | CSIZE}) | CS8;
    attributes.c_lflag &= ~tcflag_t{ECHOE | ECHOK | ECHONL | IEXTEN | ISIG | NOFLSH | TOSTOP};
  }
  return attributes;
}

/// A key and when the read that brought it was made.
struct ReadKey {
  Key key;
  TimePoint at;
};

// Merges the characters of one read: "a", "b" and an arrow key become the text "ab" and the arrow.
// Equal `at` values identify the same read, so text from a later read starts a new entry, and a
// paste always stays a key of its own.
void deliver(const std::vector<tui::InputEvent>& events, std::deque<ReadKey>& inbox, TimePoint at) {
  for (const tui::InputEvent& event : events) {
    const Key* key = std::get_if<Key>(&event);
    if (!key) continue;
    if (!key->text.empty()) tui::note_typing();
    if (key->text.empty() || key->name == "paste") {
      // In cbreak mode the terminal may still turn a carriage return into a line feed, which makes
      // Enter arrive as Ctrl+J.
      inbox.push_back({key->name == "ctrl+j" ? Key{"enter"} : *key, at});
    } else if (!inbox.empty() && inbox.back().key.name == "text" && inbox.back().at == at) {
      inbox.back().key.text += key->text;
    } else {
      inbox.push_back({{"text", key->text}, at});
    }
  }
}

}  // namespace

// Belongs to an outermost hold and all holds nested in it; `owner` stays the name given by the
// outermost. `scopes` is never empty while a session can read.
struct TerminalSession::Holder {
  std::string owner;
  std::thread::id thread;
  std::vector<HoldOptions> scopes;  ///< innermost last
  tui::KeyParser parser{escape_gap};
  std::deque<ReadKey> inbox;
  TimePoint chunk_at;  ///< of the last read
  TimePoint read_at;   ///< of the key last taken
};

// The base class is initialised before the member, so the message is formatted before `holder` is
// moved from.
TerminalBusy::TerminalBusy(const std::string& requester, std::string holder, Seconds timeout)
    : Error(fmt::format("'{}' could not acquire the terminal within {:g}s; it is held by '{}'", requester,
                        timeout.count(), holder)),
      owner_(std::move(holder)) {}

bool cancels(const Key& key) { return is_one_of(key.name, {"escape", "ctrl+c", "ctrl+d", "eof"}); }

size_t kept_after(const Key& key, std::string_view line) {
  if (line.empty() || key.name == "ctrl+u") return 0;
  // "git commit " is trimmed to "git commit", whose last blank is at 3, so 4 bytes remain: "git ".
  // With a single word nothing is found, and npos + 1 wraps to 0.
  if (key.name == "ctrl+w") return trim_right(line).find_last_of(" \t\n") + 1;
  return key.name == "backspace" ? previous_grapheme(line, line.size()) : line.size();
}

bool TerminalSession::receives(bool raw_bytes) const {
  if (!holder_) return false;
  const std::lock_guard lock(arbiter_->mutex_);
  // The innermost scope decides, even for a read through an outer session: while a nested hold
  // takes raw bytes, `read_key` gives nothing.
  return holder_->scopes.back().raw_bytes == raw_bytes;
}

std::optional<Key> TerminalSession::read_key(std::optional<Seconds> timeout, const std::optional<Event>& cancel) {
  if (!receives(false)) return std::nullopt;
  const Deadline deadline(timeout);
  tui::KeyParser& parser = holder_->parser;
  std::deque<ReadKey>& inbox = holder_->inbox;
  while (inbox.empty()) {
    const auto patience = parser.patience();
    // While the parser waits for the rest of a sequence, its patience replaces the caller's
    // time-out, so a lone ESC becomes a key even if the caller waits without limit.
    const auto chunk = arbiter_->read_input(patience ? patience : deadline.remaining(), cancel);
    if (chunk && !chunk->empty()) {
      holder_->chunk_at = Clock::now();
      deliver(parser.feed(*chunk), inbox, holder_->chunk_at);
    } else if (patience) {
      deliver(parser.flush(), inbox, holder_->chunk_at);  // what the parser waited on came with the last read
    } else {
      // No key was read, so the present moment stands in. An empty chunk means the end of the
      // input, no chunk a time-out or a cancel.
      holder_->read_at = Clock::now();
      return chunk ? std::optional(Key{"eof"}) : std::nullopt;
    }
  }
  ReadKey taken = std::move(inbox.front());
  inbox.pop_front();
  holder_->read_at = taken.at;
  return std::move(taken.key);
}

TimePoint TerminalSession::read_at() const { return holder_ ? holder_->read_at : Clock::now(); }

std::optional<std::string> TerminalSession::read_bytes(std::optional<Seconds> timeout,
                                                       const std::optional<Event>& cancel) {
  if (!receives(true)) return std::nullopt;
  return arbiter_->read_input(timeout, cancel);
}

std::optional<std::string> TerminalSession::read_line(std::optional<Seconds> timeout,
                                                      const std::optional<Event>& cancel,
                                                      const std::function<void(std::string_view line)>& on_edit) {
  std::string line;
  while (const auto key = read_key(timeout, cancel)) {
    if (cancels(*key)) break;
    if (key->name == "enter") return line;
    // Erasing and typing share this path: Backspace shortens the line and adds no text, while a
    // text key keeps the whole line and appends. Enter on an empty line returns an empty string,
    // which differs from no value.
    line.resize(kept_after(*key, line));
    line += key->text;
    if (on_edit) on_edit(line);
  }
  return std::nullopt;
}

TerminalArbiter::TerminalArbiter(int fd) : fd_(fd) {
  // If this fails, `pristine_` stays empty and `interactive` is false, which turns holds and
  // resets into no-ops. The reset is written at start-up too, because termios does not show what
  // an earlier program left switched on.
  if (termios attributes{}; tcgetattr(fd, &attributes) == 0) {
    pristine_ = attributes;
    write_mode_reset();
  }
}

std::string TerminalArbiter::current_owner() const {
  const std::lock_guard lock(mutex_);
  return holder_ ? holder_->owner : "";
}

std::optional<Mode> TerminalArbiter::current_mode() const {
  const std::lock_guard lock(mutex_);
  return holder_ ? std::optional(holder_->scopes.back().mode) : std::nullopt;
}

TerminalSession TerminalArbiter::hold(const std::string& owner, const HoldOptions& options) {
  TerminalSession session;
  if (!interactive()) return session;
  const Deadline deadline(options.timeout);
  std::unique_lock lock(mutex_);
  while (holder_ && holder_->thread != std::this_thread::get_id()) {
    if (deadline.expired()) throw TerminalBusy(owner, holder_->owner, options.timeout.value_or(0s));
    // The mutex must be free during the wait, or the holder could not release. Several waiters may
    // wake together, so the loop checks again under the lock.
    lock.unlock();
    free_.wait_for(deadline.remaining());
    lock.lock();
  }
  if (!holder_) holder_ = std::make_shared<Holder>(Holder{.owner = owner, .thread = std::this_thread::get_id()});
  holder_->scopes.push_back(options);
  // Left set, the event would make the next waiters return at once and spin.
  free_.clear();
  session.arbiter_ = this;
  session.holder_ = holder_;
  session.release_ = ScopeExit([this] { release(); });
  lock.unlock();
  apply(options.mode);
  debug_trace(fmt::format("arbiter hold owner={} fd={} reads={}", owner, fd_, options.mode != Mode::external));
  return session;
}

void TerminalArbiter::release() {
  std::unique_lock lock(mutex_);
  const size_t depth = holder_->scopes.size();
  // With scopes cbreak and raw the depth is 2 and scope 0, cbreak, comes back; at depth 1 there is
  // no outer mode.
  const std::optional<Mode> restored = depth > 1 ? std::optional(holder_->scopes[depth - 2].mode) : std::nullopt;
  // The mode goes back before the hold ends, or it would overwrite the next holder's.
  lock.unlock();
  restored ? apply(*restored) : apply_between_holders();
  lock.lock();
  holder_->scopes.pop_back();
  if (depth > 1) return;
  holder_.reset();
  free_.set();
}

void TerminalArbiter::apply(Mode mode) const {
  const termios attributes = attributes_for(mode, *pristine_);
  // TCSADRAIN lets written output finish and keeps unread input, which TCSAFLUSH would discard.
  tcsetattr(fd_, TCSADRAIN, &attributes);
  // The non-blocking flag belongs to the open file description, so another program sharing the
  // terminal may have set it.
  set_nonblocking(fd_, false);
}

void TerminalArbiter::apply_between_holders() const {
  // Nobody reads until the next holder, who gets what was typed meanwhile; the terminal does not show it first, as it
  // may be the answer to a program's question for a password.
  termios attributes = *pristine_;
  attributes.c_lflag &= ~tcflag_t{ECHO};
  tcsetattr(fd_, TCSADRAIN, &attributes);
  set_nonblocking(fd_, false);
}

// The deadline keeps a terminal that accepts no output from holding up the exit.
void TerminalArbiter::write_mode_reset() const { write_all(fd_, mode_reset, Deadline(1s)); }

void TerminalArbiter::reset_to_pristine() const {
  // Uses only `fd_` and `pristine_`, which do not change after construction, and so needs no lock.
  if (!interactive()) return;
  write_mode_reset();
  apply(Mode::cooked);
}

void TerminalArbiter::shutdown() {
  shut_down_ = true;
  reset_to_pristine();
}

std::optional<std::string> TerminalArbiter::read_input(std::optional<Seconds> timeout,
                                                       const std::optional<Event>& cancel) {
  const Deadline deadline(timeout);
  while (!at_end_) {
    if (shut_down_ || current_mode() == Mode::external) {
      // The input belongs to someone else here, so the time is waited out without touching the
      // descriptor. A fresh Event, which nobody sets, serves when there is no `cancel`.
      cancel.value_or(Event()).wait_for(deadline.remaining());
      return std::nullopt;
    }
    if (!wait_readable(fd_, deadline.remaining(), cancel)) return std::nullopt;
    auto chunk = read_some(fd_, read_limit);
    debug_trace(
        fmt::format("arbiter read bytes={} eof={} owner={}", chunk ? chunk->size() : 0, !chunk, current_owner()));
    // An empty chunk means that nothing was there after all, and the loop waits on with the time
    // left. No chunk ends the input for good, for later holders too.
    if (chunk && !chunk->empty()) return chunk;
    if (!chunk) at_end_ = true;
  }
  return "";
}

TerminalArbiter& get_arbiter() {
  static TerminalArbiter* const arbiter = [] {
    // Never deleted, so it is still valid when exit handlers run. These handlers call
    // `get_arbiter` themselves and therefore must not run before this initialiser has finished.
    auto* created = new TerminalArbiter(STDIN_FILENO);
    at_exit(reset_to_pristine);
    at_forced_exit(reset_to_pristine);
    return created;
  }();
  return *arbiter;
}

}  // namespace qorvane::terminal
