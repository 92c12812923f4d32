/*
 * Decides what becomes of each chunk the console writes: a filtered copy goes into a per-agent
 * scrollback, and the raw chunk goes to the screen or, while the agents own it, a filtered copy
 * waits in a queue. install_mirror makes tee_write the console's sink; set_owner drains the queue
 * when the CLI takes the screen back. One mutex guards buffers, queue, owner and recording count,
 * and it is held while the screen is written, so the screen callback must not call back into the
 * hub.
 */
#include "ui/mirror.hpp"

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "tui/console.hpp"

namespace qorvane::ui {
namespace {

constexpr size_t max_lines_per_agent = 4000;
constexpr size_t max_missed_chunks = 4000;

std::string agent_or_primary(std::string_view agent_id) { return or_default(agent_id, "primary"); }

bool is_live_frame(const std::string& chunk) {
  static const Regex frame_control(R"(\x1b\[(?:[0-9]*[A-GJKSTLM]|\?[0-9]+[hl]|[0-9]*(?:;[0-9]*)?[Hfr]))");
  static const Regex csi(R"(\x1b\[[0-?]*[ -/]*[@-~])");
  static const Regex status_line(R"(\s*(?:Q[·›»]|[⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏])\s+(?:Thinking|Writing)…\s+\d+(?:\.\d+)?s(?:\s+·.*)?\s*)",
                                 Regex::icase);
  if (contains(chunk, "\x1b") && frame_control.test(chunk)) return true;
  // Colour codes are stripped first, because full_match needs the bare status text. A chunk with
  // ordinary text around the status is kept.
  return contains(chunk, "…") && status_line.full_match(csi.replace(chunk, ""));
}

}  // namespace

std::string filter_for_mirror(std::string_view chunk) {
  std::string text = decode_lossy(chunk);
  if (is_live_frame(text)) return "";
  if (!contains(text, "\r")) return text;
  Strings lines = split(replace_all(text, "\r\n", "\n"), "\n");
  // Without a '\r', rfind gives npos, and npos + 1 wraps to 0, so nothing is erased. "10%\r20%"
  // becomes "20%". The CRLF pairs had to go first, or each such line would be emptied.
  for (std::string& line : lines) line.erase(0, line.rfind('\r') + 1);
  return join(lines, "\n");
}

void MirrorHub::tee_write(std::string_view text, std::string_view agent_id) {
  if (text.empty()) return;
  std::string kept = filter_for_mirror(text);
  const std::lock_guard lock(mutex_);
  if (recording_ > 0) append(agent_id, kept);
  if (owner_ == ScreenOwner::cli) {
    // The screen gets the unfiltered text, so live frames still animate there.
    to_screen_(text);
  } else if (!kept.empty() && missed_.size() < max_missed_chunks) {
    // Once the queue is full, newer chunks are dropped and the oldest stay. The scrollback has its
    // own limit and is not affected.
    missed_.push_back(std::move(kept));
  }
}

void MirrorHub::write(std::string_view agent_id, std::string_view text) {
  const std::string kept = filter_for_mirror(text);
  const std::lock_guard lock(mutex_);
  append(agent_id, kept);
}

void MirrorHub::mirror_only(std::string_view text, std::string_view agent_id) {
  const std::string kept = filter_for_mirror(text);
  const std::lock_guard lock(mutex_);
  if (recording_ > 0) append(agent_id, kept);
}

ScopeExit MirrorHub::start_recording() {
  const auto count = [this](int change) {
    const std::lock_guard lock(mutex_);
    recording_ += change;
  };
  count(1);
  // The guard holds a copy of the lambda and with it the hub's address, so the hub must outlive
  // the guard.
  return ScopeExit([count] { count(-1); });
}

bool MirrorHub::is_agents() const {
  const std::lock_guard lock(mutex_);
  return owner_ == ScreenOwner::agents;
}

void MirrorHub::set_owner(ScreenOwner owner) {
  // Written under the lock, so that no newer chunk overtakes what was held.
  const std::lock_guard lock(mutex_);
  owner_ = owner;
  if (owner == ScreenOwner::cli && !missed_.empty()) to_screen_(join(std::exchange(missed_, {}), ""));
}

void MirrorHub::forget_agent(std::string_view agent_id) {
  const std::lock_guard lock(mutex_);
  buffers_.erase(agent_or_primary(agent_id));
}

Strings MirrorHub::read_lines(std::string_view agent_id, std::optional<size_t> limit) const {
  const std::lock_guard lock(mutex_);
  const auto found = buffers_.find(agent_or_primary(agent_id));
  if (found == buffers_.end()) return {};
  const auto& [lines, partial] = found->second;
  // The unfinished line takes one place of the limit: a limit of 3 gives two whole lines and the
  // partial one. Raising the limit to at least 1 keeps the subtraction from wrapping below zero.
  const size_t wanted = std::max<size_t>(limit.value_or(SIZE_MAX), 1) - (partial.empty() ? 0 : 1);
  Strings result(lines.end() - static_cast<ptrdiff_t>(std::min(wanted, lines.size())), lines.end());
  if (!partial.empty()) result.push_back(partial);
  return result;
}

void MirrorHub::append(std::string_view agent_id, std::string_view text) {
  if (text.empty()) return;
  auto& [lines, partial] = buffers_[agent_or_primary(agent_id)];
  for (size_t end = 0; (end = text.find('\n')) != text.npos; text.remove_prefix(end + 1)) {
    // The first newline completes what earlier chunks left over: with partial "a", the text "b\nc"
    // stores "ab" and leaves "c" as the new partial.
    lines.push_back(std::exchange(partial, "").append(text.substr(0, end)));
    if (lines.size() > max_lines_per_agent) lines.pop_front();
  }
  partial += text;
}

MirrorHub& mirror() {
  // Writes to the screen and not to the console, whose sink leads back into tee_write and its
  // locked mutex.
  static MirrorHub hub([](std::string_view chunk) { tui::screen().write(chunk); });
  return hub;
}

void install_mirror(std::function<std::string()> target_agent) {
  tui::console().set_sink([target_agent = std::move(target_agent)](std::string_view chunk) {
    std::string agent_id;
    // If the name can't be had, agent_id stays empty and the chunk counts as the primary agent's.
    best_effort("name the mirrored agent", [&] { agent_id = target_agent(); });
    mirror().tee_write(chunk, agent_id);
  });
}

}  // namespace qorvane::ui
