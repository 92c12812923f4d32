#include "safety/secret_guard.hpp"

#include "base/utf8.hpp"
#include "safety/pattern_table.hpp"

namespace qorvane::safety {
namespace {

constexpr size_t max_text = 1'000'000;
constexpr const char* blocked =
    "Message not sent: possible password or API key detected. Remove it and try again. A model's key goes in with "
    "/model add.";
constexpr const char* unavailable = "Message not sent: local security check unavailable. Please try again.";

bool is_word(std::string_view text) {
  return std::ranges::all_of(to_utf32(text), [](char32_t c) { return is_letter(c); });
}

/// Whether a pattern of that name finds a real value. A value of letters alone is no secret in a
/// match that the pattern `prose` reads as part of a sentence.
bool finds_value(std::string_view name, std::string_view text, std::string_view prose = {}) {
  const PatternTable& patterns = secret_patterns();
  for (const Regex& pattern : patterns.all(name)) {
    for (auto match = pattern.search(text); match; match = pattern.search(text, match->end())) {
      const std::string_view value = match->view(match->group_count());
      if (!prose.empty() && patterns.test(prose, match->view()) && is_word(value)) continue;
      if (!patterns.test("placeholder", value)) return true;
    }
  }
  return false;
}

}  // namespace

std::string input_error(std::string_view text) try {
  if (text.empty()) return "";
  if (char_count(text) > max_text) return unavailable;
  const bool secret = secret_patterns().test("gate_token", text) || finds_value("gate_field", text, "prose_field") ||
                      finds_value("gate_bearer", text, "prose_bearer") || finds_value("detector", text);
  return secret ? blocked : "";
} catch (const std::exception&) {
  return unavailable;
}

void require_safe_input(std::string_view text) {
  if (const std::string refusal = input_error(text); !refusal.empty()) throw SecretInputError(refusal);
}

}  // namespace qorvane::safety
