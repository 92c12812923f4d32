/*
 * Lets ordinary output and redrawn overlays share a terminal. Overlays sit in a list of borrowed
 * pointers, so one must be removed before it is destroyed, and top picks the one shown. While none
 * is shown, write passes bytes straight on; otherwise it holds them, at least until a line is
 * finished. Adding, removing and suspending all go through rearrange, which swaps the overlay
 * shown. The mutex guards this state and keeps frames from mixing.
 */
#include "tui/screen.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "base/env.hpp"
#include "base/exit.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"

namespace qorvane::tui {
namespace {

constexpr std::string_view begin_frame = "\x1b[?2026h";
constexpr std::string_view end_frame = "\x1b[?2026l";
constexpr int64_t max_dimension = 10000;

/// What the terminal reports and what the environment states, in the order given; `fallback` when neither tells.
int dimension(int reported, const char* variable, int fallback, bool stated_first) {
  // An unset, unreadable or negative value counts as 0, which means not told. With 80 reported and
  // COLUMNS=120, the result is 120 when stated_first is set, else 80.
  const int stated = static_cast<int>(std::clamp<int64_t>(parse_int(env::get(variable)).value_or(0), 0, max_dimension));
  const int first = stated_first ? stated : reported;
  const int second = stated_first ? reported : stated;
  return first > 0 ? first : second > 0 ? second : fallback;
}

Size measure(int fd, Size fallback, bool stated_first) {
  winsize window{};
  if (ioctl(fd, TIOCGWINSZ, &window) != 0) window = {};
  return {dimension(window.ws_col, "COLUMNS", fallback.columns, stated_first),
          dimension(window.ws_row, "LINES", fallback.rows, stated_first)};
}

bool is_capable_terminal(int fd) { return isatty(fd) == 1 && env::get("TERM") != "dumb"; }

}  // namespace

Size terminal_size(int fd, Size fallback) { return measure(fd, fallback, false); }

Size stated_terminal_size(int fd, Size fallback) { return measure(fd, fallback, true); }

bool no_color_requested() { return env::find("NO_COLOR").has_value(); }

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

ColorDepth detect_color_depth(int fd) {
  if (!is_capable_terminal(fd)) return ColorDepth::plain;
  if (no_color_requested()) return ColorDepth::none;
  const std::string term = env::get("TERM");
  if (is_one_of(to_lower(env::get("COLORTERM")), {"truecolor", "24bit"}) || term.ends_with("-direct")) {
    return ColorDepth::rgb;
  }
  return contains_any(term, {"256color", "kitty"}) ? ColorDepth::indexed : ColorDepth::sixteen;
}

bool Screen::is_terminal() const { return is_capable_terminal(fd_); }

void Screen::write(std::string_view bytes) {
  const std::lock_guard lock(mutex_);
  Overlay* overlay = top();
  if (!overlay) {
    write_all(fd_, bytes);
    note_line_state(bytes);
    return;
  }
  // Given "ab\ncd", ab goes out above an overlay that leaves the screen uncovered, and cd stays
  // held until its line ends or no overlay is shown.
  held_ += bytes;
  if (overlay->covers_screen() || !contains(bytes, "\n")) return;
  std::string frame = overlay->hide();
  frame += release_held();
  send_frame(frame + overlay->show());
}

void Screen::control(std::string_view sequence) {
  const std::lock_guard lock(mutex_);
  write_all(fd_, sequence);
}

void Screen::add(Overlay& overlay) {
  rearrange([&] { overlays_.push_back(&overlay); });
}

void Screen::remove(Overlay& overlay, const std::function<std::string()>& farewell) {
  rearrange([&] { std::erase(overlays_, &overlay); }, farewell);
}

void Screen::update(Overlay& overlay, const std::function<void()>& change) {
  const std::lock_guard lock(mutex_);
  change();
  if (top() == &overlay) send_frame(overlay.show());
}

ScopeExit Screen::suspend() {
  rearrange([this] { ++suspended_; });
  return ScopeExit([this] { rearrange([this] { --suspended_; }); });
}

Overlay* Screen::top() const {
  if (suspended_ > 0 || overlays_.empty()) return nullptr;
  // The newest interactive overlay wins, even over newer ones that read no keys; without one, the
  // newest is shown.
  const auto found = std::find_if(overlays_.rbegin(), overlays_.rend(), std::mem_fn(&Overlay::interactive));
  return found == overlays_.rend() ? overlays_.back() : *found;
}

void Screen::rearrange(const std::function<void()>& change, const std::function<std::string()>& farewell) {
  const std::lock_guard lock(mutex_);
  Overlay* before = top();
  change();
  Overlay* after = top();
  // Nothing on the screen changes then, so farewell is not called for an overlay that was hidden.
  if (before == after) return;

  std::string frame = !before ? "" : farewell ? farewell() : before->withdraw();
  if (!after || !after->covers_screen()) frame += release_held();
  if (after) {
    // The overlay needs a line of its own, so an unfinished one, such as a prompt, is ended first.
    if (!after->covers_screen() && std::exchange(mid_line_, false)) frame += '\n';
    frame += after->show();
  }
  send_frame(frame);
}

void Screen::redraw() {
  const std::lock_guard lock(mutex_);
  if (Overlay* shown = top()) send_frame(shown->hide() + shown->show());
}

/// The finished lines of what is held; all of it once no overlay is shown.
std::string Screen::release_held() {
  // Without a line feed rfind gives npos, and npos + 1 wraps to 0: nothing is released.
  const size_t count = top() ? held_.rfind('\n') + 1 : held_.size();
  std::string released = held_.substr(0, count);
  held_.erase(0, count);
  note_line_state(released);
  return released;
}

void Screen::note_line_state(std::string_view output) {
  const size_t line_start = output.rfind('\n') + 1;
  // Escape sequences alone do not count as text, and output without a line feed leaves an already
  // begun line begun.
  mid_line_ = (mid_line_ && line_start == 0) || !strip_ansi(output.substr(line_start)).empty();
}

void Screen::send_frame(const std::string& bytes) const {
  if (!bytes.empty()) write_all(fd_, fmt::format("{}{}{}", begin_frame, bytes, end_frame));
}

Screen& screen() {
  static Screen& instance = []() -> Screen& {
    // Takes a suspension that is not given back, so overlays are off the screen before the process
    // ends. The object is not deleted, so handlers that run late can still use it.
    at_exit([] { screen().suspend().dismiss(); });
    return *new Screen(STDOUT_FILENO);
  }();
  return instance;
}

ScopeExit alt_screen() {
  if (!screen().is_terminal()) return {};
  screen().control("\x1b[?1049h\x1b[H");
  return ScopeExit([] { screen().control("\x1b[?1049l"); });
}

}  // namespace qorvane::tui
