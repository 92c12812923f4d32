/*
 * Runs a named rule list over text, each rule working on what the one before it left, and descends
 * through JSON so that strings at any depth get the display rules.
 */
#include "safety/display_redaction.hpp"

#include "safety/pattern_table.hpp"

namespace qorvane::safety {
namespace {

constexpr const char* redacted = "[REDACTED]";

std::string redact(std::string_view rules, std::string text) try {
  for (const Regex& rule : secret_patterns().all(rules)) text = rule.replace(text, redacted);
  return text;
} catch (const RegexError&) {
  return redacted;
}

}  // namespace

std::string redact_sensitive_text(std::string_view text) { return redact("display", std::string(text)); }

Json redact_sensitive_json(const Json& value) {
  if (value.is_string()) return redact_sensitive_text(value.str());
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value.items()) out.push_back(redact_sensitive_json(item));
    return out;
  }
  // Numbers, booleans and null pass unchanged here; under a secret key they are replaced before
  // they get this far.
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, item] : value.members()) {
    // Starts as secret, so a key whose check fails before giving an answer has its value hidden.
    bool secret = true;
    best_effort("judge a key secret", [&] { secret = secret_patterns().test("secret_key", key); });
    out.set(key, secret ? Json(redacted) : redact_sensitive_json(item));
  }
  return out;
}

std::string redact_tool_text(std::string_view text) { return redact("tool_text", std::string(text)); }

}  // namespace qorvane::safety
