#include "terminal/mark_scanner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "terminal/shell_text.hpp"

namespace qorvane::terminal {
namespace {

constexpr size_t capture_limit = 262'144;
constexpr std::array<int64_t, 3> screen_modes{47, 1047, 1049};
constexpr std::array<int64_t, 5> mouse_modes{1000, 1002, 1003, 1006, 1015};
/// How far back a mode switch that spans two reads is looked for.
constexpr size_t longest_mode_switch = 48;

std::string_view last_bytes(std::string_view bytes, size_t count) {
  return bytes.substr(bytes.size() - std::min(count, bytes.size()));
}

}  // namespace

std::string MarkScanner::feed(std::string_view bytes) {
  if (finished_) return "";
  pending_ += bytes;
  std::string_view rest = pending_;
  std::string shown;
  while (!finished_) {
    const size_t mark = rest.find(prefix_);
    const size_t plain = mark != rest.npos ? mark : rest.size() - unfinished_prefix_length(rest);
    // Everything before the start mark is the echo of the line that starts the command.
    if (started_ && !closed_) shown += rest.substr(0, plain);
    rest.remove_prefix(plain);
    const size_t bell = rest.find('\a');
    if (bell == rest.npos) break;
    take_mark(rest.substr(prefix_.size(), bell - prefix_.size()));
    rest.remove_prefix(bell + 1);
  }
  pending_.erase(0, pending_.size() - rest.size());
  capture(shown);
  return shown;
}

size_t MarkScanner::unfinished_prefix_length(std::string_view bytes) const {
  const std::string_view tail = last_bytes(bytes, prefix_.size());
  const size_t escape = tail.rfind('\x1b');
  return escape != tail.npos && prefix_.starts_with(tail.substr(escape)) ? tail.size() - escape : 0;
}

void MarkScanner::take_mark(std::string_view body) {
  if (body == "start") started_ = true;
  if (body == closing_) started_ = closed_ = true;
  if (!body.starts_with(done_)) return;
  const auto [status, directory] = split_once(body.substr(done_.size()), ";");
  returncode_ = static_cast<int>(parse_int(status).value_or(-1));
  cwd_ = directory;
  started_ = finished_ = true;
}

void MarkScanner::capture(std::string_view shown) {
  if (captured_.size() > 2 * capture_limit) captured_.erase(0, captured_.size() - capture_limit);
  captured_ += shown;
  // Seeing the last switches twice is harmless: they are applied in the same order.
  track_modes(last_bytes(captured_, shown.size() + longest_mode_switch));
}

void MarkScanner::track_modes(std::string_view shown) {
  constexpr std::string_view opening = "\x1b[?";
  for (size_t at = shown.find(opening); at != shown.npos; at = shown.find(opening, at)) {
    at += opening.size();
    const size_t end = shown.find_first_not_of("0123456789;", at);
    if (end == shown.npos || (shown[end] != 'h' && shown[end] != 'l')) continue;
    for (const std::string& number : split(shown.substr(at, end - at), ";")) {
      const int64_t mode = parse_int(number).value_or(0);
      if (shown[end] == 'l') {
        modes_on_.erase(mode);
      } else if (has_item(screen_modes, mode) || has_item(mouse_modes, mode)) {
        modes_on_.insert(mode);
        fullscreen_ = fullscreen_ || has_item(screen_modes, mode);
      }
    }
  }
}

void MarkScanner::drop_partial_line() {
  const size_t line_end = captured_.rfind('\n');
  captured_.erase(line_end == captured_.npos ? 0 : line_end + 1);
}

std::string MarkScanner::text() const { return clean_output(last_bytes(captured_, capture_limit)); }

std::string MarkScanner::mode_switches(bool on) const {
  std::string sequences;
  for (const int64_t mode : modes_on_) sequences += fmt::format("\x1b[?{}{}", mode, on ? 'h' : 'l');
  return sequences;
}

}  // namespace qorvane::terminal
