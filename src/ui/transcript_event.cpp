/*
 * Makes the flat record of a finished tool call, and brings calls stored as prose into the same
 * shape. Fields common to the calls sit at the top level; what only some tools report goes into
 * "extra" or "diff", which are absent when there is nothing to hold. Texts are cut to fixed
 * limits, so the full line count is recorded separately when the kept content cannot give it.
 */
#include "ui/transcript_event.hpp"

#include "base/regex.hpp"
#include "base/utf8.hpp"

namespace qorvane::ui {
namespace {

constexpr size_t content_limit = 2000;
constexpr size_t summary_limit = 200;

// An integer count wins, even 0. Otherwise the hits are counted, in a bare list or under
// "results": {"result": {"results": [a, b]}} gives 2.
int64_t search_result_count(const Json& result) {
  if (result["count"].is_int()) return result["count"].as_int();
  const Json& found = result["result"];
  return static_cast<int64_t>((found.is_object() ? found["results"] : found).items().size());
}

// A final newline counts as starting another line: "a\nb" and "a\n" both give 2. The renderer
// counts kept lines the same way, and compares its number with this one.
int64_t line_count(std::string_view text) {
  return text.empty() ? 0 : static_cast<int64_t>(std::ranges::count(text, '\n')) + 1;
}

Json build_extra(std::string_view tool, const Json& result) {
  Json extra = Json::object();
  // Only truthy values are copied, so a count of 0 or an empty error is dropped here. The branches
  // below put a zero back where it means something, as for a search without hits.
  for (const char* key : {"completed", "status", "count", "error", "via"}) {
    if (result[key].truthy()) extra.set(key, result[key]);
  }
  if (tool == "fs.grep" && result["matches"].is_int()) extra.set("matches", result["matches"]);
  if (tool == "web.search") extra.set("count", search_result_count(result));
  if (tool == "task.complete") extra.set("complete_summary", result["summary"].text());
  if (tool == "think") {
    for (const char* key : {"thought", "question"}) {
      if (result[key].truthy()) extra.set(key, result[key].text());
    }
    if (extra.has("question")) extra.set("count", result["count"].to_int().value_or(0));
  }
  return extra;
}

}  // namespace

Json build_tool_event(const FinishedCall& call, const Json& result) {
  std::string content = first_chars(call.output, content_limit);
  // Kept only in part, the output would end inside a line: it ends at the last whole one.
  if (content.size() < call.output.size() && contains(content, "\n")) content.erase(content.rfind('\n'));
  Json event = Json::object({{"role", "tool"},
                             {"content", std::move(content)},
                             {"tool_name", call.name},
                             {"display_name", or_default(call.display_name, call.name)},
                             {"summary", first_chars(call.summary, summary_limit)},
                             {"call_id", call.call_id},
                             {"ok", result["ok"].truthy()},
                             {"returncode", call.returncode},
                             {"elapsed", round_to(call.elapsed, 3)}});
  Json extra = build_extra(call.name, result);
  // The kept content is only the start of a long output, which the model may have read only in part too: the row
  // still counts all of the lines the command printed.
  const Json& printed = result["result"];
  const int64_t all_lines =
      line_count(call.name == "shell.exec" && printed.is_string() ? std::string_view(printed.str()) : call.output);
  // Either cause is enough. If a command printed 5000 lines and the model received 100 short ones,
  // the content is whole, but the counts differ and "lines" becomes 5000.
  if (!call.output.empty() && (char_count(call.output) > content_limit || all_lines != line_count(call.output))) {
    extra.set("lines", all_lines);
  }
  if (!extra.empty()) event.set("extra", std::move(extra));
  if (has_item(DIFF_TOOLS, call.name) && result["diff"].truthy()) {
    event.set("diff", first_chars(result["diff"].text(), call.diff_cap));
  }
  return event;
}

std::optional<Json> normalize_event(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  if (message["role"].str() != "knowledge") return message;
  // "[call_7] fs.read(fs.read a.txt) → done" becomes tool fs.read, summary "a.txt", content
  // "done". The arguments end at the first closing parenthesis that is followed by space and the
  // arrow, and both they and the output may span lines.
  static const Regex legacy(R"(\[call_[^\]]*\]\s+([^\s(]+)\((.*?)\)\s+→\s+(.*))", Regex::dotall);
  const auto match = legacy.full_match(message["content"].str());
  // Other knowledge messages do not have this form and stay as they are.
  if (!match) return message;
  const std::string name = match->str(1);
  return Json::object({{"role", "tool"},
                       {"tool_name", name},
                       {"display_name", name},
                       {"summary", trim(remove_prefix(trim(match->view(2)), name + " "))},
                       {"content", trim(match->view(3))},
                       {"ok", true},
                       {"returncode", nullptr}});
}

}  // namespace qorvane::ui
