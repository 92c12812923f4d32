#include "runtime/short_memory.hpp"

#include <fmt/format.h>

#include <span>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/state.hpp"

namespace qorvane::runtime {
namespace {

size_t short_memory_limit() {
  constexpr size_t default_limit = 2000;
  const int64_t configured = foundation::config_int("short_memory_max_chars");
  return configured > 0 ? static_cast<size_t>(configured) : default_limit;
}

bool is_capped_write(std::string_view tool_name) {
  return is_one_of(tool_name, {"fs.write", "fs.edit", "fs.multi_edit"});
}

std::string written_text(std::string_view tool_name, const Json& arguments) {
  if (tool_name == "fs.write") return arguments["content"].str();
  if (tool_name == "fs.edit") return arguments["new_string"].str();
  if (tool_name != "fs.multi_edit") return {};
  Strings pieces;
  for (const Json& edit : arguments["edits"].items()) {
    if (edit.is_object()) pieces.push_back(edit["new_string"].str());
  }
  return join(pieces, "\n");
}

}  // namespace

std::string trim_short_term_memory(std::string_view text, std::optional<size_t> limit) {
  const size_t room = limit ? *limit : short_memory_limit();
  text = trim_view(text);
  if (char_count(text) <= room) return std::string(text);

  std::vector<std::string_view> lines = line_views(text);
  std::erase_if(lines, is_blank);
  size_t first = lines.size() - 1;
  for (size_t used = char_count(lines.back()) + 1; first > 0; --first) {
    used += char_count(lines[first - 1]) + 1;
    if (used > room) break;
  }
  const std::string kept = join(std::span(lines).subspan(first), "\n");
  return first == 0 ? kept : fmt::format("... ({} older memory line(s) trimmed)\n{}", first, kept);
}

void append_short_memory(AgentState& state, std::string_view note) {
  const size_t limit = short_memory_limit();
  state.update([&](Json& record) {
    record.set("shortTermMemory", trim_short_term_memory(record["shortTermMemory"].str() + std::string(note), limit));
  });
}

std::string trim_text(std::string_view text, int64_t limit) {
  const int64_t excess = static_cast<int64_t>(char_count(text)) - limit;
  if (limit <= 0 || excess <= 0) return std::string(text);
  return fmt::format("[trimmed {} chars]\n{}", excess, last_chars(text, static_cast<size_t>(limit)));
}

Outcome check_write_cap(const AgentState& state, std::string_view tool_name, const Json& arguments) {
  const int64_t cap = state.integer("_max_write_lines");
  if (cap <= 0) return Outcome::success();
  const int64_t lines = static_cast<int64_t>(count_of(written_text(tool_name, arguments), "\n")) + 1;
  if (lines <= cap) return Outcome::success();
  return Outcome::failure(fmt::format(
      "Rejected: {0} lines written in one {1} call, over the current {2}-line cap. Your previous response was cut off "
      "at the output token limit, so this call would be cut off too. Write at most {2} lines per call: the first part "
      "now, the rest in a follow-up call.",
      lines, tool_name, cap));
}

void lift_write_cap_after(AgentState& state, std::string_view tool_name, const Json& result) {
  if (is_capped_write(tool_name) && result["ok"].truthy() && state.has("_max_write_lines")) {
    state.erase("_max_write_lines");
    // Left in the notes, it would tell the model of a cap that no longer holds.
    state.update([](Json& record) {
      Strings lines = split(record["shortTermMemory"].str(), "\n");
      std::erase_if(lines, [](const std::string& line) { return contains(line, write_cap_note); });
      record.set("shortTermMemory", join(lines, "\n"));
    });
  }
}

}  // namespace qorvane::runtime
