/*
 * Fits a model's arguments to a tool's schema in two passes. Coercion rewrites the values in
 * place, guided by the declared types, and reports nothing; validation then walks the same tree
 * read-only and returns the first violation with the path to it. Both descend through `properties`
 * and `items` and take the types from the same helper. Validation does no converting, so text such
 * as "7" passes as an integer only if coercion ran first.
 */
#include "runtime/tool_schema.hpp"

#include <cmath>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane::runtime {
namespace {

constexpr std::string_view root_path = "(root)";

// Takes the types from `type`, a string or a list, and falls back on the `type` of each `anyOf`
// branch. Branches without one leave an empty string, which is erased. An empty result means that
// the rule sets no type, and nothing else in an `anyOf` branch is looked at.
Strings declared_types(const Json& rule) {
  Strings types = rule["type"].is_string() ? Strings{rule["type"].str()} : rule["type"].strings();
  if (!rule["type"].truthy())
    for (const Json& branch : rule["anyOf"].items()) types.push_back(branch["type"].str());
  std::erase(types, "");
  return types;
}

bool has_type(const Json& value, std::string_view type) {
  return type == "number" ? value.is_number() : value.type_name() == type;
}

bool is_known_type(std::string_view type) {
  return is_one_of(type, {"null", "boolean", "integer", "number", "string", "array", "object"});
}

/// The word for a value's kind that models know best.
std::string_view kind_word(const Json& value) {
  if (value.is_object()) return "dict";
  if (value.is_array()) return "list";
  if (value.is_string()) return "str";
  if (value.is_int()) return "int";
  if (value.is_float()) return "float";
  return value.is_bool() ? "bool" : "NoneType";
}

// The order of the tries decides between types: "1" becomes 1 where both integer and boolean are
// declared, and true where only boolean is.
std::optional<Json> convert_text(std::string_view text, const Strings& types) {
  if (const auto whole = parse_int(text); whole && has_item(types, "integer")) return Json(*whole);
  if (const auto number = parse_double(text); number && has_item(types, "number")) return Json(*number);
  if (!has_item(types, "boolean")) return std::nullopt;
  const std::string word = to_lower(text);
  if (is_one_of(word, {"1", "on", "yes", "true"})) return Json(true);
  if (is_one_of(word, {"0", "no", "off", "false"})) return Json(false);
  return std::nullopt;
}

// The limit lies below 2^63, about 9.22e18, so the number fits a signed 64-bit integer. NaN fails
// the comparison with itself and infinity fails the limit. 3.0 passes, 3.5 does not.
bool is_whole_float(const Json& value) {
  constexpr double largest_whole = 9e18;
  const double number = value.as_double();
  return value.is_float() && std::trunc(number) == number && std::abs(number) < largest_whole;
}

void coerce(Json& value, const Json& rule);

void coerce_children(Json& value, const Json& rule) {
  if (value.is_object())
    for (auto& [name, member] : value.mutable_members()) coerce(member, rule["properties"][name]);
  if (value.is_array())
    for (Json& item : value.mutable_items()) coerce(item, rule["items"]);
}

void coerce(Json& value, const Json& rule) {
  const Strings types = declared_types(rule);
  // A value that already has one of the types is left as it is: "7" stays text under ["string",
  // "integer"]. A rule without types matches no case here, so nothing below its value is converted
  // either.
  if (std::ranges::any_of(types, [&](const std::string& type) { return has_type(value, type); })) {
    coerce_children(value, rule);
  } else if (auto converted = value.is_string() ? convert_text(trim_view(value.str()), types) : std::nullopt) {
    value = std::move(*converted);
  } else if (has_item(types, "integer") && is_whole_float(value)) {
    value = value.as_int();
  } else if (has_item(types, "array") && !value.is_object() && !value.is_null()) {
    // The lone value is wrapped before its items are coerced: for an array of integers, "7"
    // becomes ["7"] and then [7]. Objects and null are not wrapped and are left to validation.
    value = Json::array({value});
    coerce_children(value, rule);
  }
}

/// The failure of the value at `path`.
Outcome at(std::string_view path, std::string_view problem) {
  return Outcome::failure(fmt::format("param '{}': {}", path, problem));
}

struct Bound {
  std::string_view keyword;
  std::string_view problem;
};

// Both bounds are inclusive. A missing bound falls back to the measure itself, so its comparison
// cannot fail. Four items under a `maxItems` of 3 give "more than maxItems=3".
Outcome check_range(double measure, const Json& rule, std::string_view path, Bound low, Bound high) {
  const auto broken = [&](const Bound& bound) {
    return at(path, fmt::format("{} {}={}", bound.problem, bound.keyword, rule[bound.keyword].dump()));
  };
  if (measure < rule[low.keyword].as_double(measure)) return broken(low);
  if (measure > rule[high.keyword].as_double(measure)) return broken(high);
  return Outcome::success();
}

Outcome check(const Json& value, const Json& rule, std::string_view path);

Outcome check_object(const Json& value, const Json& rule, std::string_view path) {
  // Leaves the root's name out of the path, so a nested member reads "a.b" and not "(root).a.b".
  const auto child = [&](const std::string& name) {
    return path == root_path ? name : fmt::format("{}.{}", path, name);
  };
  for (const std::string& name : rule["required"].strings())
    if (!value.has(name)) return Outcome::failure(fmt::format("missing required param '{}'", child(name)));
  if (!rule["additionalProperties"].as_bool(true)) {
    Strings unexpected = value.keys();
    std::erase_if(unexpected, [&](const std::string& name) { return rule["properties"].has(name); });
    // Naming the smallest of the names keeps the message the same whatever order the arguments
    // came in.
    if (!unexpected.empty()) return at(path, fmt::format("unexpected property '{}'", std::ranges::min(unexpected)));
  }
  for (const auto& [name, member] : value.members())
    if (Outcome checked = check(member, rule["properties"][name], child(name)); !checked) return checked;
  return Outcome::success();
}

Outcome check_array(const Json& value, const Json& rule, std::string_view path) {
  const auto count = static_cast<double>(value.size());
  Outcome checked = check_range(count, rule, path, {"minItems", "fewer than"}, {"maxItems", "more than"});
  for (size_t i = 0; checked && i < value.size(); ++i)
    checked = check(value[i], rule["items"], fmt::format("{}[{}]", path, i));
  return checked;
}

Outcome check_text(const std::string& text, const Json& rule, std::string_view path) {
  const auto length = static_cast<double>(char_count(text));
  Outcome fits = check_range(length, rule, path, {"minLength", "shorter than"}, {"maxLength", "longer than"});
  if (!fits || rule["pattern"].str().empty()) return fits;
  const std::optional<Regex> pattern = Regex::compile(rule["pattern"].str());
  if (!pattern) return at(path, "tool schema has an invalid pattern");
  bool matches = false;
  // If the matcher gives up with an exception, `matches` is still false and the text is reported
  // as not matching.
  best_effort("match a schema pattern", [&] { matches = pattern->test(text); });
  return matches ? Outcome::success() : at(path, "does not match pattern");
}

Outcome check(const Json& value, const Json& rule, std::string_view path) {
  if (!rule.is_object()) return Outcome::success();
  const Strings types = declared_types(rule);
  // A type name outside the known set accepts any value, so an unfamiliar schema does not block
  // the call.
  const auto fits = [&](const std::string& type) { return has_type(value, type) || !is_known_type(type); };
  if (!types.empty() && std::ranges::none_of(types, fits))
    return at(path, fmt::format("expected {}, got {}", join(types, " or "), kind_word(value)));
  if (rule["enum"].is_array() && !has_item(rule["enum"].items(), value))
    return at(path, "value is not in enum " + rule["enum"].literal());

  if (value.is_object()) return check_object(value, rule, path);
  if (value.is_array()) return check_array(value, rule, path);
  if (value.is_string()) return check_text(value.str(), rule, path);
  if (value.is_number()) return check_range(value.as_double(), rule, path, {"minimum", "below"}, {"maximum", "above"});
  return Outcome::success();
}

}  // namespace

// Starts at the members, so a schema that leaves out its own `type` still has its properties
// coerced. Arguments that are no object come back unchanged.
Json coerce_arguments(Json args, const Json& schema) {
  if (args.is_object()) coerce_children(args, schema);
  return args;
}

Outcome validate_arguments(const Json& args, const Json& schema) {
  if (!args.is_object()) return Outcome::failure(fmt::format("expected object, got {}", kind_word(args)));
  return check(args, schema, root_path);
}

}  // namespace qorvane::runtime
