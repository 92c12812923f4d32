#include "terminal/marker_run.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "terminal/process_table.hpp"
#include "terminal/shell_payload.hpp"
#include "terminal/shell_recovery.hpp"
#include "terminal/shell_text.hpp"

namespace qorvane::terminal {
namespace {

/// The silence after which a last line shaped like a question counts as a prompt.
constexpr Seconds prompt_wait = 10s;
constexpr Seconds check_interval = 500ms;
/// The silence after which the shell is asked whether it has left the line.
constexpr Seconds abandon_wait = 1s;
/// The longest that a shell done with its last line may take to wait at its prompt again.
constexpr Seconds prompt_spot_wait = 2s;
/// Room for the longest path and the markers around it.
constexpr size_t tail_bytes = 8192;
/// How far back the prompt in front of a command is looked for, and how much is kept of the output after an interrupt.
constexpr size_t prompt_search_bytes = 4096;
constexpr size_t after_interrupt_bytes = size_t{64} * 1024;
/// The lines that a prompt may take; more, and what followed the last command was not only a prompt.
constexpr size_t most_prompt_breaks = 3;
/// How often an interrupted command is looked at, and the quiet after which a shell back at its editor has drawn its
/// prompt.
constexpr Seconds settle_interval = 10ms;
constexpr Seconds settle_quiet = 100ms;
constexpr std::string_view interrupt_echo = "^C";
/// How often a shell that has ended a command is looked at until it is back at its editor, when it draws nothing.
constexpr Seconds back_tick = 10ms;

/// The rest of the last line that holds `marker` and a colon; no value until that line has ended.
std::optional<std::string_view> marker_value(std::string_view text, const std::string& marker) {
  const size_t at = text.rfind(marker + ':');
  if (at == text.npos) return std::nullopt;
  text.remove_prefix(at + marker.size() + 1);
  const size_t end = text.find_first_of("\r\n");
  return end == text.npos ? std::nullopt : std::optional(text.substr(0, end));
}

/// Where the output starts. In the echo of the typed line the marker is followed by ";" instead.
size_t output_start(std::string_view text, std::string_view begin) {
  for (size_t at = text.find(begin); at != text.npos; at = text.find(begin, at + 1)) {
    const std::string_view rest = text.substr(at + begin.size());
    if (rest.empty() || starts_with_any(rest, {"\r\n", "\n"})) return at + begin.size();
  }
  return text.npos;
}

/// The output without the prompt that ends it: its last line and the lines before that the prompt takes, then the
/// blank lines and the end-of-output mark ("%" or "#" alone) that some shells draw in front of it.
std::string without_prompt(std::string_view output, size_t prompt_breaks) {
  Strings lines = split(replace_all(output, "\r\n", "\n"), "\n");
  for (size_t line = 0; line <= prompt_breaks && !lines.empty(); ++line) lines.pop_back();
  while (!lines.empty() && is_one_of(trim(strip_ansi(lines.back())), {"", "%", "#"})) lines.pop_back();
  return join(lines, "\n");
}

}  // namespace

MarkerRun::MarkerRun(Session& shell, Markers markers)
    : shell_(shell),
      markers_(std::move(markers)),
      prompt_mark_(shell.prompt_mark()),
      typed_at_(shell.output_total()),
      started_ticks_(ticks_since_boot()),
      prompt_spot_(prompt_spot(shell, prompt_spot_wait)),
      image_(image_mark(shell.pid())),
      listening_(shell.listen([this](std::string_view, std::string_view text) { take(text); })) {}

bool MarkerRun::type(std::string_view line) {
  // The leading blank keeps the line out of the history. Only bash's editor is known to take a paste as it stands;
  // others may rewrite what is pasted.
  return shell_.type_command(fmt::format(" {}", line), shell_kind_of(shell_) == ShellKind::bash);
}

void MarkerRun::take(std::string_view text) {
  const std::lock_guard lock(mutex_);
  if (text.empty() || frozen_) return;
  if (returncode_) return take_after_end(text);
  std::string shown;
  if (interrupted_) {
    shown = without_interrupt_echo(text);
    text = shown;
    if (after_interrupt_.size() < after_interrupt_bytes) after_interrupt_ += text;
  }
  capture_.add(text);
  last_output_ = Clock::now();
  prompt_checked_ = false;

  if (tail_.size() > 2 * tail_bytes) tail_.erase(0, tail_.size() - tail_bytes);
  const size_t unseen = tail_.size() - std::min(tail_.size(), 2 * markers_.end.size());
  const size_t unseen_prompt = tail_.size() - std::min(tail_.size(), markers_.reread.size());
  tail_ += text;
  // The echo of the typed line has the marker too, followed by ";".
  const bool was_begun = begun_.is_set();
  if (!was_begun) {
    const size_t begin = std::min(tail_.find(markers_.begin + "\n"), tail_.find(markers_.begin + "\r\n"));
    if (begin != tail_.npos) begun_.set();
    if (begin != tail_.npos && !prompt_mark_.empty()) since_begin_ = tail_.substr(begin);
  }
  // A prompt that the shell marks, drawn after the command began and before it ended: the shell has left the line.
  if (begun_.is_set() && !prompt_mark_.empty() && !prompted_) {
    if (was_begun) since_begin_ += text;
    prompted_ = contains(since_begin_, prompt_mark_);
    if (since_begin_.size() > prompt_mark_.size()) since_begin_.erase(0, since_begin_.size() - prompt_mark_.size());
  }
  // Neither the typed line nor the prompt commands' text holds this marker whole: only a prompt command's run can.
  if (begun_.is_set() && !markers_.reread.empty() && tail_.find(markers_.reread, unseen_prompt) != tail_.npos)
    reread_.set();
  if (tail_.find(markers_.end, unseen) == tail_.npos) return;
  if (const auto status = marker_value(tail_, markers_.end); status && is_digits(*status)) {
    returncode_ = static_cast<int>(parse_int(*status).value_or(-1));
    finished_.set();
  }
}

std::string MarkerRun::without_interrupt_echo(std::string_view text) {
  std::string shown = std::exchange(caret_held_, false) ? "^" + std::string(text) : std::string(text);
  if (!echo_pending_) return shown;
  if (const size_t echo = shown.find(interrupt_echo); echo != shown.npos) {
    echo_pending_ = false;
    return shown.erase(echo, interrupt_echo.size());
  }
  // The terminal writes the echo a character at a time, so a read may end between them.
  if (shown.ends_with('^')) {
    caret_held_ = true;
    shown.pop_back();
  }
  return shown;
}

/// With the lock held: what the shell writes once the command has ended (what its hooks print, its prompt) is not
/// the command's, but tells that it has drawn its prompt.
void MarkerRun::take_after_end(std::string_view text) {
  if (!prompt_mark_.empty() && !prompted_) {
    since_end_ += text;
    prompted_ = contains(since_end_, prompt_mark_);
    if (since_end_.size() > prompt_mark_.size()) since_end_.erase(0, since_end_.size() - prompt_mark_.size());
  }
  output_after_end_.set();
}

MarkerRun::Stop MarkerRun::wait(Seconds idle_budget, const Event& abort, Prompts prompts,
                                const std::optional<Event>& typed) {
  while (true) {
    // Until the command has begun, typing waits for that.
    const Event wake = Event::any_of({finished_, abort, reread_,
                                      !typed            ? finished_
                                      : begun_.is_set() ? *typed
                                                        : begun_});
    shell_.wait_for_end(std::clamp<Seconds>(idle_budget - silence(), 0s, check_interval), wake);
    if (finished_.is_set()) return Stop::finished;
    // Nothing of the command's that is left can run any more, and what the shell reads next it would run instead.
    if (reread_.is_set()) return Stop::reread;
    if (abort.is_set()) return Stop::aborted;
    if (typed && typed->is_set() && begun_.is_set()) return Stop::typed;
    if (!shell_.is_alive()) return finished_.is_set() ? Stop::finished : Stop::shell_gone;
    // Nothing that the shell itself runs is needed to see it back at its editor: a shell that cannot print the
    // markers any more still ends the wait.
    if (back_for(abandon_wait)) return begun_.is_set() ? Stop::abandoned : Stop::untold;
    if (replaced_for(abandon_wait)) return Stop::replaced;
    if (prompts != Prompts::ignored && silence() >= prompt_wait &&
        (at_new_prompt() || (prompts == Prompts::questions_and_reads && reads_for_itself())))
      return Stop::prompt;
    if (silence() >= idle_budget) return Stop::silent;
  }
}

/// The shell has the terminal with no program of the command's running, and its line editor has put the terminal out
/// of line mode, which it does only to read a new line: a command's own reading (`read`) keeps line mode. Without job
/// control the command's programs share the shell's group, and so do the jobs of earlier commands. A shell without its
/// editor reads in line mode throughout, and has drawn its marked prompt instead.
bool MarkerRun::line_abandoned() const {
  const int master = shell_.master_fd();
  const pid_t shell = shell_.pid();
  if (master < 0 || shell <= 1 || tcgetpgrp(master) != shell) return false;
  // A read of the shell's own within the command (`read -e`, `vared`) waits elsewhere than its prompt.
  if (prompt_spot_ && blocked_spot(shell) != prompt_spot_) return false;
  // Before the command began, the shell may still be running the line's first words: it is back only once it is
  // blocked on its terminal, which with the whole line typed it is only when it has read all of it.
  const bool begun = begun_.is_set();
  if (!begun && !awaits_next_line(shell_)) return false;
  if (const std::lock_guard lock(mutex_); begun && !prompted_) {
    termios mode{};
    if (tcgetattr(master, &mode) != 0 || (mode.c_lflag & ICANON) != 0) return false;
  }
  // A start in the tick of the run's own is taken for a job from before: the terminal's mode already tells the shell
  // from the command's programs, which run in line mode.
  const std::vector<pid_t> since = group_members(shell, started_ticks_ + 1);
  return std::ranges::all_of(since, [shell](pid_t member) { return member == shell; });
}

bool MarkerRun::at_editor() const {
  const int master = shell_.master_fd();
  if (master < 0 || shell_.pid() <= 1 || tcgetpgrp(master) != shell_.pid()) return false;
  if (const std::lock_guard lock(mutex_); prompted_) return true;
  return awaits_next_line(shell_);
}

bool MarkerRun::wait_until_back(Seconds most) {
  // Other shells have no hooks of the kind; a terminal of tmux's shows nothing of its state.
  if (shell_kind_of(shell_) == ShellKind::other || shell_.master_fd() < 0) return true;
  for (const Deadline deadline(most);;) {
    output_after_end_.clear();
    if (!shell_.is_alive() || at_editor()) return true;
    if (deadline.expired()) return false;
    // The prompt is drawn once the editor has the terminal; a shell that draws none is looked at on each tick.
    shell_.wait_for_end(std::min(back_tick, deadline.remaining()), output_after_end_);
  }
}

/// The shell writes the end of a finished line before its editor takes the terminal, but that output can still be on
/// its way to the reader: the quiet counts from the moment the shell was seen back, and not while output waits.
bool MarkerRun::back_for(Seconds quiet) {
  int unread = 0;
  const int master = shell_.master_fd();
  if (!line_abandoned() || (master >= 0 && ::ioctl(master, FIONREAD, &unread) == 0 && unread > 0)) {
    back_since_.reset();
    return false;
  }
  if (!back_since_) back_since_ = Clock::now();
  return elapsed_since(*back_since_) >= quiet && silence() >= quiet;
}

bool MarkerRun::reads_for_itself() const {
  const int master = shell_.master_fd();
  const pid_t shell = shell_.pid();
  if (!prompt_spot_ || !begun_.is_set() || finished_.is_set() || master < 0 || tcgetpgrp(master) != shell ||
      image_changed())
    return false;
  const std::optional<BlockedSpot> spot = blocked_spot(shell);
  return spot && spot != prompt_spot_ && terminal_wait(shell) != TerminalWait::none && blocked_spot(shell) == spot;
}

bool MarkerRun::image_changed() const {
  const std::optional<uint64_t> image = image_ ? image_mark(shell_.pid()) : std::nullopt;
  return image && image != image_;
}

bool MarkerRun::replaced_for(Seconds quiet) {
  int unread = 0;
  const int master = shell_.master_fd();
  const bool replaced = begun_.is_set() && !finished_.is_set() && image_changed() && awaits_next_line(shell_) &&
                        ::ioctl(master, FIONREAD, &unread) == 0 && unread == 0;
  if (!replaced) {
    replaced_since_.reset();
    return false;
  }
  if (!replaced_since_) replaced_since_ = Clock::now();
  return elapsed_since(*replaced_since_) >= quiet && silence() >= quiet;
}

bool MarkerRun::at_new_prompt() {
  if (const std::lock_guard lock(mutex_); std::exchange(prompt_checked_, true)) return false;
  return !prompt().empty();
}

void MarkerRun::interrupt() {
  {
    const std::lock_guard lock(mutex_);
    before_interrupt_ = output_locked();
    interrupted_ = echo_pending_ = true;
  }
  back_since_.reset();
  shell_.write_input("\x03", 2s);
}

MarkerRun::Stop MarkerRun::settle(Seconds grace) {
  for (const Deadline deadline(grace); !deadline.expired();) {
    shell_.wait_for_end(std::min(settle_interval, deadline.remaining()), finished_);
    if (finished_.is_set()) return Stop::finished;
    if (!shell_.is_alive()) return Stop::shell_gone;
    if (back_for(settle_quiet)) return Stop::abandoned;
  }
  if (finished_.is_set()) return Stop::finished;
  // A shell that came back only just now has drawn its prompt, or will once nobody listens.
  return line_abandoned() ? Stop::abandoned : Stop::aborted;
}

void MarkerRun::answer(const std::string& line) {
  shell_.type_line(line);
  const std::lock_guard lock(mutex_);
  last_output_ = Clock::now();
}

std::optional<int> MarkerRun::returncode() const {
  const std::lock_guard lock(mutex_);
  return returncode_;
}

std::string MarkerRun::cwd() const {
  const std::lock_guard lock(mutex_);
  return trim(marker_value(tail_, markers_.cwd).value_or(""));
}

std::string MarkerRun::output() const {
  const std::lock_guard lock(mutex_);
  return output_locked();
}

/// The prompt that the shell drew before the command is the one it draws again: the text between the end of what ran
/// before (a command of ours, the probe that brought the shell back, or a command the user ran attached) and the
/// command's own line.
std::optional<size_t> MarkerRun::prompt_breaks() const {
  static const Regex end(R"((?:__(?:(?:QORVANE_SHELL|CMD)_END_[0-9a-f]+__:[0-9]+|QORVANE_PROBE_[0-9a-f]+__)\r?\n))"
                         R"(|\e\]777;qorvane;[0-9a-f]+;closing;[^\a]*\a)");
  const size_t from = typed_at_ - std::min(typed_at_, prompt_search_bytes);
  const std::string recent = shell_.output_from(from);
  const std::string_view before = std::string_view(recent).substr(0, recent.find(markers_.begin));
  const std::vector<Regex::Match> ends = end.find_all(before);
  if (ends.empty()) return std::nullopt;
  const size_t breaks = prompt_line_breaks(before.substr(ends.back().end()));
  return breaks <= most_prompt_breaks ? breaks : 0;
}

std::string MarkerRun::output_at_interrupt() const {
  const std::lock_guard lock(mutex_);
  return before_interrupt_;
}

void MarkerRun::freeze() {
  const std::lock_guard lock(mutex_);
  frozen_ = true;
}

std::string MarkerRun::output_before_prompt(size_t prompt_breaks) const {
  const std::lock_guard lock(mutex_);
  if (!interrupted_) return without_prompt(output_locked(), prompt_breaks);
  // Only what came after the interrupt can be the shell's.
  const std::string last_words = trim(without_prompt(scrub_marker_noise(after_interrupt_), prompt_breaks));
  return trim(before_interrupt_ + "\n" + last_words);
}

std::string MarkerRun::output_locked() const {
  const std::string captured = capture_.text();
  std::string_view text = captured;
  if (returncode_) {
    text = text.substr(0, text.rfind(markers_.end));
    if (!markers_.cwd.empty()) text = text.substr(0, text.rfind(markers_.cwd));
  }
  const size_t start = output_start(text, markers_.begin);
  if (start != text.npos) text.remove_prefix(start);
  // What follows the reread marker is the shell's prompt, and whatever it read there; the marks of its other prompt
  // commands, which it runs just before, are not the command's either.
  if (reread_.is_set()) {
    static const Regex prompt_marks(R"(\e\]777;qorvane;[0-9a-f]+;[^\a]*\a)");
    return trim(scrub_marker_noise(prompt_marks.replace(text.substr(0, text.find(markers_.reread)), "")));
  }
  return returncode_ && start != text.npos ? trim(text) : trim(scrub_marker_noise(text));
}

std::string MarkerRun::prompt() const {
  const std::lock_guard lock(mutex_);
  return question_shaped_tail(decode_lossy(tail_));
}

Seconds MarkerRun::silence() const {
  const std::lock_guard lock(mutex_);
  return elapsed_since(last_output_);
}

}  // namespace qorvane::terminal
