/*
 * Reads a model's loosely written reply: finds the JSON object in it, then reduces the object's
 * values to short lines, lists and yes-or-no answers. It also fills the prompt texts that go out.
 */
#include "agents/supervision/side_call.hpp"

#include <fmt/format.h>

#include "base/data.hpp"
#include "base/lenient_json.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"

namespace qorvane::agents::supervision {

std::optional<Json> object_in_reply(std::string_view reply) {
  // Each fence is anchored to an end of the trimmed reply, so one in the middle of prose stays and
  // is left to the brace search below.
  static const Regex fences(R"(\A```[A-Za-z]*|```\z)");
  const std::string text = trim(fences.replace(trim_view(reply), ""));
  if (text.starts_with('{')) return Json::try_parse(text);
  Json object = json_between(text, '{', '}');
  return object.is_object() ? std::optional(std::move(object)) : std::nullopt;
}

std::string prompt_text(std::string_view name, const std::vector<std::pair<std::string_view, std::string>>& values) {
  return fill(data_prompt(fmt::format("prompts/supervision/{}.md", name)), values);
}

std::string one_line(const Json& value, size_t limit) { return first_chars(collapse_spaces(value.text()), limit); }

Strings line_list(const Json& list, size_t count, size_t limit) {
  Strings lines;
  for (const Json& item : list.items()) {
    if (lines.size() == count) break;
    // Repeats are found after the cut, so two items that differ only beyond `limit` count as one.
    if (std::string line = one_line(item, limit); !line.empty() && !has_item(lines, line)) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

Json::Array as_list(const Json& value) { return value.is_string() ? Json::Array{value} : value.items(); }

bool affirms(const Json& value) { return !is_one_of(to_lower(trim(value.text())), {"false", "no", "0"}); }

}  // namespace qorvane::agents::supervision
