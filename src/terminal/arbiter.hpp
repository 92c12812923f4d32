#pragma once

#include <termios.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/event.hpp"
#include "base/scope.hpp"
#include "tui/keys.hpp"

/// The one owner of the controlling terminal. Whoever reads keys, changes modes or hands the
/// terminal to another program does so inside a hold:
///
///   auto keys = terminal::hold("approval", {.timeout = 2s});
///   if (auto key = keys.read_key()) ...
///
/// Input is read only while its holder asks for it, so no key is lost when the terminal changes hands.
namespace qorvane::terminal {

/// Each mode is derived from the attributes the terminal had at start-up.
enum class Mode {
  cooked,
  cbreak,    ///< single keys without echo; Ctrl+C is still a signal
  raw,       ///< every byte, for forwarding to a pseudo-terminal
  external,  ///< another party sets the modes and reads the input
};

struct HoldOptions {
  Mode mode = Mode::cbreak;
  std::optional<Seconds> timeout = 5s;  ///< none: wait without limit
  bool raw_bytes = false;               ///< input comes through `read_bytes`, unparsed
};

/// Another thread kept the terminal beyond the time-out.
class TerminalBusy : public Error {
 public:
  TerminalBusy(const std::string& requester, std::string holder, Seconds timeout);
  std::string_view kind() const override { return "TerminalBusy"; }
  const std::string& owner() const { return owner_; }

 private:
  std::string owner_;
};

/// A holder's keys are the toolkit's, with three differences: characters that arrive together are one key named
/// "text", a line feed is "enter", and the end of the input is "eof".
using tui::Key;

/// Esc, Ctrl+C, Ctrl+D or the end of the input.
bool cancels(const Key& key);
/// How many bytes of a line that is edited at its end remain after the key. Backspace, Ctrl+U and Ctrl+W erase.
size_t kept_after(const Key& key, std::string_view line);

class TerminalArbiter;

/// A hold on the terminal, which ends with this object. Every read gives no value when its time
/// runs out or `cancel` is set, and at once without a terminal or in a hold of the other kind.
class [[nodiscard]] TerminalSession {
 public:
  /// False when the process has no terminal.
  bool interactive() const { return holder_ != nullptr; }
  std::optional<Key> read_key(std::optional<Seconds> timeout = {}, const std::optional<Event>& cancel = {});
  /// When the read that brought the key last taken was made: the keys of one read share it, however long the caller
  /// took over each, which is how a question tells keys that came together.
  TimePoint read_at() const;
  /// An empty chunk is the end of the input.
  std::optional<std::string> read_bytes(std::optional<Seconds> timeout = {}, const std::optional<Event>& cancel = {});
  /// Collects a line; no value for a key that cancels. The time-out is per key. Nothing is echoed: a caller
  /// that wants the line seen shows it in `on_edit`.
  std::optional<std::string> read_line(std::optional<Seconds> timeout = {}, const std::optional<Event>& cancel = {},
                                       const std::function<void(std::string_view line)>& on_edit = {});

 private:
  friend class TerminalArbiter;
  struct Holder;
  TerminalSession() = default;
  bool receives(bool raw_bytes) const;

  TerminalArbiter* arbiter_ = nullptr;
  std::shared_ptr<Holder> holder_;
  ScopeExit release_;
};

class TerminalArbiter {
 public:
  /// Captures the attributes of `fd`, when it is a terminal, as the pristine ones.
  explicit TerminalArbiter(int fd);

  bool interactive() const { return pristine_.has_value(); }
  /// The terminal's descriptor, for the holder of an external hold; -1 without one.
  int fd() const { return interactive() ? fd_ : -1; }
  /// Empty when nobody holds the terminal.
  std::string current_owner() const;
  std::optional<Mode> current_mode() const;

  /// The holding thread may hold again; the end of the inner hold restores the outer mode, and the
  /// end of the outermost one the pristine attributes. Throws TerminalBusy.
  TerminalSession hold(const std::string& owner, const HoldOptions& options = {});
  /// The last-resort clean-up: pristine attributes, no mouse or paste reporting, a visible cursor.
  /// Takes no lock.
  void reset_to_pristine() const;
  /// Resets the terminal for good: later holds still apply modes but deliver no input.
  void shutdown();

 private:
  friend class TerminalSession;
  using Holder = TerminalSession::Holder;

  void release();
  void apply(Mode mode) const;
  void apply_between_holders() const;
  void write_mode_reset() const;
  std::optional<std::string> read_input(std::optional<Seconds> timeout, const std::optional<Event>& cancel);

  int fd_;
  std::optional<termios> pristine_;
  mutable std::mutex mutex_;
  std::shared_ptr<Holder> holder_;
  Event free_;
  std::atomic<bool> at_end_ = false;
  std::atomic<bool> shut_down_ = false;
};

/// The arbiter of standard input. Call it before anything else touches the terminal; it arranges
/// for the pristine attributes to return on every way out.
TerminalArbiter& get_arbiter();

inline TerminalSession hold(const std::string& owner, const HoldOptions& options = {}) {
  return get_arbiter().hold(owner, options);
}
inline std::string current_owner() { return get_arbiter().current_owner(); }
inline bool is_interactive() { return get_arbiter().interactive(); }
inline void reset_to_pristine() { get_arbiter().reset_to_pristine(); }

}  // namespace qorvane::terminal
