/*
 * Reads a finished node's reply: its structured outputs, its verdict, and whether both honour what
 * the node declares. raw_outputs merges the reply's own return with what the agents returned, and
 * the other two entry points build on it: read_reply narrows it to the declared names, and
 * contract_violation checks it. They leave the given result unchanged; a violation is a modified
 * copy.
 */
#include "base/text.hpp"
#include "workflow/chars.hpp"
#include "workflow/zrn/node.hpp"
#include "workflow/zrt/steps.hpp"

namespace qorvane::workflow::zrn::detail {
namespace {

/// The value of the last "[RETURN #name#]: value" line.
std::optional<std::string> last_return_marker(std::string_view text) {
  std::optional<std::string> found;
  for (const std::string& line : split_lines(text)) {
    // Each well-formed marker overwrites the one before, so the last wins, also within one line.
    for (size_t at = line.find("[RETURN"); at != std::string::npos; at = line.find("[RETURN", at + 1)) {
      size_t p = at + 7;
      const size_t blanks = p;
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
      // At least one blank must stand before the "#". "[RETURN #out#]: done" gives "done", while
      // "[RETURN#out#]: done" is passed over.
      if (p == blanks || p >= line.size() || line[p] != '#') continue;
      const size_t close = line.find('#', p + 1);
      if (close == std::string::npos || close == p + 1 || !std::string_view(line).substr(close).starts_with("#]:")) {
        continue;
      }
      found = trim(std::string_view(line).substr(close + 3));
    }
  }
  return found;
}

// Valid JSON that is not an object, such as a list or a number, is refused as well.
std::optional<Json> object_of(std::string_view text) {
  auto parsed = Json::try_parse(text);
  if (parsed && parsed->is_object()) return parsed;
  return std::nullopt;
}

// Tries the narrowest source first: the last return marker, then the whole text, then the span
// from the first "{" to the last "}". 'Result: {"a": 1} done' succeeds at the third step, and text
// without an object gives an empty one.
Json structured_return(std::string_view raw) {
  const std::string text = trim(raw);
  if (const auto marker = last_return_marker(text)) {
    if (auto value = object_of(*marker)) return *value;
  }
  if (auto whole = object_of(text)) return *whole;
  const size_t open = text.find('{');
  const size_t close = text.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    if (auto span = object_of(std::string_view(text).substr(open, close - open + 1))) return *span;
  }
  return Json::object();
}

std::optional<std::string> result_marker(std::string_view text) {
  const std::string lower = to_lower(text);
  // Positions found in the lowered copy are used on the original text, which relies on to_lower
  // keeping the length.
  for (size_t at = lower.find("#result:"); at != std::string::npos; at = lower.find("#result:", at + 1)) {
    size_t p = at + 8;
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
    const size_t start = p;
    while (p < text.size() && text[p] != '#' && !std::isspace(static_cast<unsigned char>(text[p]))) ++p;
    // The value must run up to a closing "#" without blanks: "#result: pass#" gives "PASS". The
    // first complete marker wins here.
    if (p > start && p < text.size() && text[p] == '#') return to_upper(text.substr(start, p - start));
  }
  return std::nullopt;
}

// An output named verdict comes first, then the return marker, then a "#result:" marker. Whichever
// is found is upper-cased.
std::optional<std::string> explicit_verdict(std::string_view text, const Json& outputs) {
  const Json& verdict = outputs["verdict"];
  if (!verdict.is_null() && !verdict.text().empty()) return to_upper(verdict.text());
  if (const auto marker = last_return_marker(text)) {
    const std::string value = trim(*marker, "\"'");
    // A value opening with "{" is a structured return and not a verdict.
    if (!value.empty() && !value.starts_with('{')) return to_upper(value);
  }
  return result_marker(text);
}

Strings declared_names(const Json& node) {
  Strings names;
  for (const Json& param : node["io"]["out"].items()) names.push_back(param["name"].str());
  return names;
}

// Zero and false are not empty, so they satisfy a required output.
bool empty_value(const Json& value) {
  return value.is_null() || ((value.is_string() || value.is_array() || value.is_object()) && value.empty());
}

}  // namespace

Json raw_outputs(const NodeResult& result) {
  Json raw = structured_return(result.reply);
  if (result.outputs.is_object()) {
    // Where both name the same key, the agents' value replaces the one from the reply.
    for (const auto& [key, value] : result.outputs.members()) raw.set(key, value);
  }
  return raw;
}

Reading read_reply(const Json& node, const NodeResult& result) {
  const Json raw = raw_outputs(result);
  const Strings names = declared_names(node);
  Json outputs = Json::object();
  if (names.empty()) {
    outputs = raw;
  } else {
    for (const std::string& name : names) {
      // A declared output that was not returned is left out, not set to null. A node that declares
      // nothing passes everything through.
      if (raw.has(name)) outputs.set(name, raw[name]);
    }
  }
  // Looks at the narrowed outputs, so a verdict member counts only when it is declared or when
  // nothing is.
  const auto verdict = explicit_verdict(result.reply, outputs);
  Reading reading{.outputs = outputs, .verdict = verdict.value_or(result.ok ? "PASS" : "FAIL")};
  // A verdict already among the outputs keeps its own spelling, while reading.verdict is
  // upper-cased.
  if (!reading.outputs.has("verdict")) reading.outputs.set("verdict", reading.verdict);
  return reading;
}

/// The reasons a successful node breaks its declared outputs; empty when it honours them.
Strings contract_reasons(const Json& node, const NodeResult& result, const Path& cwd) {
  static constexpr std::string_view known[] = {"file",  "object", "array",   "number", "int",
                                               "float", "bool",   "boolean", "string"};
  const Json raw = raw_outputs(result);
  Strings reasons;
  Strings missing;
  Json checked = Json::object({{"in", Json::array()}, {"out", Json::array()}});
  for (const Json& param : node["io"]["out"].items()) {
    const std::string& name = param["name"].str();
    if (param["type"].is_string()) {
      const std::string type = to_lower(param["type"].str());
      if (std::ranges::find(known, type) == std::end(known)) {
        // This counts as a reason like the others, so an unknown type alone is enough for a
        // violation.
        reasons.push_back(
            fmt::format("unknown declared type in out({}: {}) — it was treated as a plain string, so no "
                        "type check ran for it",
                        name, type));
      }
    }
    // A verdict is left to the separate test at the end; optional outputs and those with a default
    // may be absent.
    const bool required = name != "verdict" && !param["optional"].as_bool() && param["default"].is_null();
    if (required && empty_value(raw[name])) {
      missing.push_back(name);
      continue;
    }
    if (name == "verdict" || raw[name].is_null()) continue;
    // Only outputs that are present go on to the type check, so a missing one is not reported
    // twice.
    checked.slot("out").push_back(param);
  }
  if (!missing.empty()) reasons.push_back("missing declared output(s): " + join(missing, ", "));
  for (std::string& gap : zrt::io_contract_gaps(checked, raw, cwd.native())) reasons.push_back(std::move(gap));
  const Strings names = declared_names(node);
  // Asks for an explicit verdict: the PASS that read_reply falls back to does not satisfy the
  // declaration.
  if (std::ranges::find(names, "verdict") != names.end() && !explicit_verdict(result.reply, raw)) {
    reasons.emplace_back("declared out(verdict) but returned no verdict");
  }
  return reasons;
}

std::optional<NodeResult> contract_violation(const Json& node, const NodeResult& result, const Path& cwd) {
  const Strings names = declared_names(node);
  // A failed result keeps its own error, and a node without declared outputs has no contract to
  // break.
  if (!result.ok || names.empty()) return std::nullopt;
  const Strings reasons = contract_reasons(node, result, cwd);
  if (reasons.empty()) return std::nullopt;
  // Starts from a copy, so the reply and outputs survive, and the original message is appended to
  // the new one.
  NodeResult violation = result;
  violation.ok = false;
  violation.contract_error = true;
  violation.msg = fmt::format(
      "ZRN node #{}# ({}) finished without honouring its output contract: {}.\nDeclared: out({}). The node's last "
      "ordered step must be agent_return({{...}}) carrying every declared output.\n\n--- node output ---\n{}",
      node["id"].str(), node["file"].str(), join(reasons, "; "), join(names, ", "), result.msg);
  return violation;
}

}  // namespace qorvane::workflow::zrn::detail
