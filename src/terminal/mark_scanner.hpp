#pragma once

#include <set>
#include <string>
#include <string_view>

namespace qorvane::terminal {

/// Follows one attached command through its shell's output, by the marks that the shell prints:
/// `<prefix>start BEL`, `<prefix>closing;<token> BEL` where the command's output ends (what the shell's
/// prompt hooks print after it is not the command's), and `<prefix>done;<token>;<status>;<directory> BEL`
/// once the shell has run all it runs for the command.
class MarkScanner {
 public:
  MarkScanner(std::string prefix, const std::string& token)
      : prefix_(std::move(prefix)), closing_("closing;" + token), done_("done;" + token + ";") {}

  /// The part of `bytes` that belongs on the screen: the command's own output, and no mark of this
  /// shell. What may be the beginning of a mark is held back until the next call.
  std::string feed(std::string_view bytes);

  bool started() const { return started_; }
  bool finished() const { return finished_; }
  int returncode() const { return returncode_; }
  const std::string& cwd() const { return cwd_; }
  /// Whether the command has ever used the alternate screen.
  bool fullscreen() const { return fullscreen_; }
  bool at_line_start() const { return captured_.empty() || captured_.back() == '\n'; }
  /// Forgets what was shown after the last line break: the prompt that a shell which tells nothing drew.
  void drop_partial_line();
  /// The end of what was shown, as plain text.
  std::string text() const;
  /// The sequences that switch the screen and mouse modes the command has left on, on or off.
  std::string mode_switches(bool on) const;

 private:
  void take_mark(std::string_view body);
  size_t unfinished_prefix_length(std::string_view bytes) const;
  void capture(std::string_view shown);
  void track_modes(std::string_view shown);

  std::string prefix_;
  std::string closing_;
  std::string done_;
  std::string pending_;
  std::string captured_;
  bool started_ = false;
  bool closed_ = false;
  bool finished_ = false;
  bool fullscreen_ = false;
  int returncode_ = -1;
  std::string cwd_;
  std::set<int64_t> modes_on_;
};

}  // namespace qorvane::terminal
