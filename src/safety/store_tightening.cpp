#include "base/data.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "safety/store_guard.hpp"

/// Which changes of a store only narrow what the model may do. A store is read here as its reader
/// reads it: an unreadable trust or private-files store grants nothing, an unreadable policy gives
/// the defaults in audit mode.
namespace qorvane::safety::store_guard {
namespace {

bool includes_all(const Json& larger, const Json& smaller) {
  if (!larger.is_array() || !smaller.is_array()) return false;
  return std::ranges::all_of(smaller.items(), [&](const Json& item) { return has_item(larger.items(), item); });
}

int mode_rank(const Json& mode) {
  if (mode.str() == "disabled") return 0;
  return mode.str() == "enforce" ? 2 : 1;
}

/// The rule lists that ask or refuse, where more rules are stricter.
constexpr std::string_view stricter_with_more[] = {"deny",
                                                   "needs_approval",
                                                   "denyFileWrite",
                                                   "browserApprovalActions",
                                                   "browserDenyUrlPatterns",
                                                   "browserDenyJsPatterns"};
/// The lists that let something through, where fewer are stricter.
constexpr std::string_view stricter_with_fewer[] = {"allow", "allowedRoots", "directModelHosts"};

bool policy_key_tightens(const std::string& key, const Json& before, const Json& after) {
  const Json& defaults = data_json("safety/default_policy.json");
  const auto value = [&](const Json& policy) -> const Json& { return policy.has(key) ? policy[key] : defaults[key]; };
  const Json& was = value(before);
  const Json& is = value(after);
  if (key == "mode") return mode_rank(is) >= mode_rank(was);
  if (has_item(stricter_with_more, key)) return includes_all(is, was);
  // Without a list of hosts every host may be reached, so adding one narrows.
  if (key == "directModelHosts" && was.is_null()) return is.is_null() || is.is_array();
  if (has_item(stricter_with_fewer, key)) return !is.is_null() && includes_all(was, is);
  if (key == "maxCommandLength") return is.is_int() && was.is_int() && is.as_int() <= was.as_int();
  if (key == "blockSudo") return is.as_bool(true) || !was.as_bool(true);
  if (key == "directModel") return to_lower(is.str()) == "deny" || to_lower(was.str()) != "deny";
  return is == was;
}

bool policy_tightens(std::string_view before_text, std::string_view after_text) {
  const Json before = Json::parse_or_null(before_text);
  const Json after = Json::parse_or_null(after_text);
  if (!after.is_object() || !before.is_object()) return false;
  Strings keys = before.keys();
  for (const std::string& key : after.keys()) keys.push_back(key);
  return std::ranges::all_of(unique_items(keys),
                             [&](const auto& key) { return policy_key_tightens(key, before, after); });
}

bool trust_tightens(std::string_view before_text, std::string_view after_text) {
  const Json after = Json::parse_or_null(after_text);
  if (!after.is_object()) return true;  // it reads as an empty store, which approves nothing
  const Json before = Json::parse_or_null(before_text);
  for (const auto& [key, value] : after.members()) {
    if (!value.is_object()) {
      if (value != before[key]) return false;
      continue;
    }
    for (const auto& [record, approval] : value.members()) {
      if (!before[key].has(record) || before[key][record] != approval) return false;
    }
  }
  return true;
}

/// The rules by path; no value for a file that the reader refuses, which denies everything.
std::optional<std::map<std::string, Json>> private_rules(std::string_view text) {
  const Json file = Json::parse_or_null(text);
  if (!file.is_object() || file["version"].as_int() != 1 || !file["rules"].is_array()) return std::nullopt;
  std::map<std::string, Json> rules;
  for (const Json& rule : file["rules"].items()) {
    if (!rule.is_object() || !rule["path"].is_string()) return std::nullopt;
    for (const char* flag : {"hidden", "noRead", "noWrite"}) {
      if (!rule[flag].is_bool()) return std::nullopt;
    }
    rules[rule["path"].str()] = rule;
  }
  return rules;
}

bool private_rules_tighten(std::string_view before_text, std::string_view after_text) {
  const auto after = private_rules(after_text);
  if (!after) return !after_text.empty();  // an invalid file refuses every access; a missing one none
  const auto before = before_text.empty() ? std::map<std::string, Json>() : private_rules(before_text);
  if (!before) return false;
  return std::ranges::all_of(*before, [&](const auto& entry) {
    const auto kept = after->find(entry.first);
    if (kept == after->end()) return false;
    return std::ranges::all_of(std::array{"hidden", "noRead", "noWrite"}, [&](const char* flag) {
      return kept->second[flag].as_bool() || !entry.second[flag].as_bool();
    });
  });
}

}  // namespace

bool only_tightens(std::string_view name, std::string_view before, std::string_view after) {
  if (name == "policy.json") return policy_tightens(before, after);
  if (name == "trust.json") return trust_tightens(before, after);
  if (name == "private-files.json") return private_rules_tighten(before, after);
  return false;
}

}  // namespace qorvane::safety::store_guard
