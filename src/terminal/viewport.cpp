#include "terminal/viewport.hpp"

#include <algorithm>

#include "base/lists.hpp"
#include "base/regex.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/state.hpp"
#include "terminal/shell_text.hpp"

namespace qorvane::terminal {
namespace {

constexpr std::string_view store_key = "_term_scroll";

}  // namespace

Strings term_buffer_lines(std::string_view output) {
  static const Regex escape_sequence(R"(\x1b\[[0-9;?]*[a-zA-Z])");
  static const Regex shell_prompt(R"(\s*\S+@\S+:.*[#$]\s*)");
  if (output.empty()) return {};
  Strings lines = split(escape_sequence.replace(scrub_marker_noise(output), ""), "\n");
  while (!lines.empty() && shell_prompt.full_match(lines.back())) lines.pop_back();
  if (const int64_t depth = foundation::config_int("terminal_buffer_lines"); depth > 0)
    keep_last(lines, static_cast<size_t>(depth));
  return lines;
}

Viewport term_viewport(const runtime::AgentState& state, const std::string& name, int64_t buffer_length) {
  const int64_t height = std::max<int64_t>(1, foundation::config_int("terminal_tail_lines"));
  const int64_t bottom = std::max<int64_t>(0, buffer_length - height);
  const Json anchor = state.read([&](const Json& record) { return record[store_key][name]["anchor"]; });
  if (!anchor.is_number()) return {bottom, true, height};
  return {std::clamp<int64_t>(anchor.as_int(), 0, bottom), false, height};
}

void scroll_viewport(runtime::AgentState& state, const std::string& name, std::optional<int64_t> anchor) {
  state.update(
      [&](Json& record) { record.slot(store_key).set(name, Json::object({{"anchor", anchor}, {"last_len", 0}})); });
}

bool note_terminal_shown(runtime::AgentState& state, const std::string& name, int64_t buffer_length,
                         size_t output_total) {
  return state.update([&](Json& record) {
    Json& entry = record.slot(store_key).slot(name);
    // A full buffer keeps its length however much is written, so the total has to tell.
    const bool moved = entry["last_len"] != Json(buffer_length) || entry["last_total"] != Json(output_total);
    entry.set("last_len", buffer_length).set("last_total", output_total);
    return moved;
  });
}

}  // namespace qorvane::terminal
