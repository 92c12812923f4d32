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

std::string redact_tool_text(std::string_view text) { return redact("tool_text", std::string(text)); }

}  // namespace qorvane::safety
