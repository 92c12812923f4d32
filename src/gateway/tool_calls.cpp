/*
 * Gathers the streamed pieces of native tool calls into slots keyed by index, then makes calls of
 * them. `add` files each piece through `slot_of`, and `assemble` settles the name of each slot,
 * mends its argument text and parses it. Calls that a model wrote as tagged JSON in its text take
 * a separate path, which parses strictly, without the repair.
 */
#include "gateway/tool_calls.hpp"

#include "base/regex.hpp"

namespace qorvane::gateway {
namespace {

std::string registry_name(const NameMap& names, const std::string& wire_name) {
  const auto found = names.find(wire_name);
  return found == names.end() ? wire_name : found->second;
}

/// Some providers carry the tool's own dotted name in the id: "functions.fs.read:3".
std::string name_in_id(const std::string& id) {
  // The group needs a dot inside the name: "functions.fs.read:3" gives "fs.read", while
  // "functions.read:3" does not match, and the caller falls back to the slot's own name.
  static const Regex form(R"(functions\.([^:.\s]+\.[^:\s]+)(?::\d+)?)");
  const auto match = id.starts_with("functions.") ? form.full_match(id) : std::nullopt;
  return match ? match->str(1) : "";
}

// Arguments must end up as an object, so `[1,2]` becomes `{"value": [1,2]}`.
Json as_arguments(Json value) {
  return value.is_object() ? std::move(value) : Json::object({{"value", std::move(value)}});
}

/// The repair leaves valid JSON as it is, so one parse of the repaired text reads both.
std::optional<Json> parse_arguments(std::string_view text) {
  // A call without arguments may stream no text at all, which would not parse as JSON.
  if (text.empty()) return Json::object();
  return Json::try_parse(repair_json_candidate(text));
}

bool ends_plain_run(char c) { return c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t'; }

/// Copies the string that opens at `at`, escaping raw white space. Returns where it ends.
size_t copy_string(std::string_view text, size_t at, std::string& out) {
  out += text[at];
  while (++at < text.size()) {
    const size_t run = at;
    while (at < text.size() && !ends_plain_run(text[at])) ++at;
    out.append(text.substr(run, at - run));
    // An unclosed string stays unclosed: the caller's loop ends here, and the later parse then
    // reports the call as damaged.
    if (at == text.size()) break;
    const char c = text[at];
    // `raw` is the position in the list of raw characters and picks the letter at the same
    // position: a tab is at 2, so it becomes `\t`.
    if (const size_t raw = std::string_view("\n\r\t").find(c); raw != text.npos) {
      out += {'\\', "nrt"[raw]};
      continue;
    }
    out += c;
    if (c == '"') break;
    // The character after a backslash is copied unseen, so that `\"` does not close the string.
    if (c == '\\' && at + 1 < text.size()) out += text[++at];
  }
  return at;
}

bool closes_next(std::string_view text, size_t from) {
  const size_t next = text.find_first_not_of(" \t\r\n", from);
  return next != text.npos && (text[next] == '}' || text[next] == ']');
}

}  // namespace

int64_t ToolCallSlots::slot_of(std::optional<int64_t> index, const std::string& id) const {
  if (index || slots_.empty()) return index.value_or(0);
  // Without an index, a fragment with an id of its own opens the next call; any other continues the last one.
  const auto& [last, slot] = *slots_.rbegin();
  // With slot 2 last and holding id "a", an id "b" opens slot 3; id "a" or no id stays in 2.
  return !id.empty() && !slot.id.empty() && id != slot.id ? last + 1 : last;
}

void ToolCallSlots::add(const CallFragment& fragment) {
  Slot& slot = slots_[slot_of(fragment.index, fragment.id)];
  // Later pieces often lack the id and name, so an empty one must not erase what came before. Only
  // the arguments accumulate.
  if (!fragment.id.empty()) slot.id = fragment.id;
  if (!fragment.name.empty()) slot.name = trim(fragment.name);
  slot.arguments += fragment.arguments;
  argument_bytes_ += fragment.arguments.size();
}

void ToolCallSlots::add(const Json& fragment) {
  if (!fragment.is_object()) return;
  const std::optional<int64_t> index = fragment.has("index") ? std::optional(fragment["index"].as_int()) : std::nullopt;
  Slot& slot = slots_[slot_of(index, fragment["id"].text())];
  const Json& function = fragment["function"];
  if (fragment["id"].truthy()) slot.id = fragment["id"].text();
  if (function["name"].truthy()) slot.name = trim(function["name"].text());
  if (function["arguments"].truthy()) {
    const std::string arguments = function["arguments"].text();
    slot.arguments += arguments;
    argument_bytes_ += arguments.size();
  }
  if (fragment["extra_content"].is_object()) slot.extra_content = fragment["extra_content"];
}

std::string ToolCallSlots::label(const NameMap& names) const {
  if (slots_.empty()) return {};
  // The first call is the one with the lowest index, not the one that arrived first.
  const std::string name = registry_name(names, slots_.begin()->second.name);
  return name.empty() || slots_.size() == 1 ? name : fmt::format("{} (+{} more)", name, slots_.size() - 1);
}

ToolCallSlots::Assembled ToolCallSlots::assemble(const NameMap& names) const {
  Assembled calls;
  for (const auto& [index, slot] : slots_) {
    std::string name = registry_name(names, or_default(name_in_id(slot.id), slot.name));
    // A call that never got a name is dropped from both lists.
    if (name.empty()) continue;
    if (auto arguments = parse_arguments(trim_view(slot.arguments))) {
      calls.intact.push_back({std::move(name), as_arguments(std::move(*arguments)), slot.extra_content});
    } else {
      calls.damaged.push_back(std::move(name));
    }
  }
  return calls;
}

std::string repair_json_candidate(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '"') {
      // `at` is left on the closing quote, and the loop steps past it.
      at = copy_string(text, at, out);
    } else if (text[at] != ',' || !closes_next(text, at + 1)) {
      out += text[at];
    }
  }
  return out;
}

std::vector<ToolCall> extract_tagged_tool_calls(std::string_view text) {
  static const Regex opening("<tool_calls>", Regex::icase);
  static const Regex closing("</tool_calls>", Regex::icase);
  const auto open = contains(text, "</") ? opening.search(text) : std::nullopt;
  const auto close = open ? closing.search(text, open->end()) : std::nullopt;
  if (!close) return {};
  Json block = Json::parse_or_null(trim_view(text.substr(open->end(), close->start() - open->end())));
  // A lone object counts as a list of one call.
  if (block.is_object()) block = Json::array({block});

  std::vector<ToolCall> calls;
  for (const Json& item : block.items()) {
    if (!item["name"].truthy()) continue;
    calls.push_back(
        {item["name"].text(), item["arguments"].truthy() ? as_arguments(item["arguments"]) : Json::object()});
  }
  return calls;
}

}  // namespace qorvane::gateway
