/*
 * Finds values in text that look like secrets, by the named groups of the secret pattern table,
 * and either refuses the text or replaces the values. Refusal and masking share one walk over the
 * matches, which passes over placeholders and plain words in prose, so both judge a value alike.
 * The refusal stops at the first hit and turns an exception into a refusal, while masking gathers
 * every span before it edits and lets exceptions out.
 */
#include "safety/secret_guard.hpp"

#include <functional>

#include "base/utf8.hpp"
#include "safety/pattern_table.hpp"

namespace qorvane::safety {
namespace {

constexpr size_t max_text = 1'000'000;
constexpr const char* blocked =
    "Message not sent: possible password or API key detected. Remove it and try again. Use /model add "
    "for model keys.";
constexpr const char* unavailable = "Message not sent: local security check unavailable. Please try again.";

bool is_word(std::string_view text) {
  return std::ranges::all_of(to_utf32(text), [](char32_t c) { return is_letter(c); });
}

/// Calls `found` with each real value that a pattern of that name finds, until it returns false. A value of letters
/// alone is no secret in a match that the pattern `prose` reads as part of a sentence.
void each_value(std::string_view name, std::string_view text, std::string_view prose,
                const std::function<bool(size_t start, size_t end)>& found) {
  const PatternTable& patterns = secret_patterns();
  for (const Regex& pattern : patterns.all(name)) {
    for (auto match = pattern.search(text); match; match = pattern.search(text, match->end())) {
      // The last group marks the value if it took part in the match; otherwise group 0, the whole
      // match, is judged and reported.
      const size_t group = match->group_count() > 0 && match->matched(match->group_count()) ? match->group_count() : 0;
      const std::string_view value = match->view(group);
      if (!prose.empty() && patterns.test(prose, match->view()) && is_word(value)) continue;
      if (patterns.test("placeholder", value)) continue;
      if (!found(match->start(group), match->end(group))) return;
    }
  }
}

/// Whether a pattern of that name finds a real value.
bool finds_value(std::string_view name, std::string_view text, std::string_view prose = {}) {
  bool found = false;
  // The assignment inside the negation sets the flag and returns false, which ends the walk at the
  // first real value.
  each_value(name, text, prose, [&](size_t, size_t) { return !(found = true); });
  return found;
}

}  // namespace

std::string input_error(std::string_view text) try {
  if (text.empty()) return "";
  if (char_count(text) > max_text) return unavailable;
  // Token matches count as they are, without the placeholder and prose tests that the other groups
  // go through.
  const bool secret = secret_patterns().test("gate_token", text) || finds_value("gate_field", text, "prose_field") ||
                      finds_value("gate_bearer", text, "prose_bearer") || finds_value("detector", text);
  return secret ? blocked : "";
} catch (const std::exception&) {
  return unavailable;
}

void require_safe_input(std::string_view text) {
  if (const std::string refusal = input_error(text); !refusal.empty()) throw SecretInputError(refusal);
}

std::string mask_secrets(std::string_view text, std::string_view label) {
  std::vector<std::pair<size_t, size_t>> spans;
  const auto keep = [&](size_t start, size_t end) {
    if (end > start) spans.emplace_back(start, end);
    return true;
  };
  for (const Regex& pattern : secret_patterns().all("gate_token")) {
    for (const Regex::Match& match : pattern.find_all(text)) keep(match.start(), match.end());
  }
  each_value("gate_field", text, "prose_field", keep);
  each_value("gate_bearer", text, "prose_bearer", keep);
  each_value("detector", text, {}, keep);
  each_value("env_field", text, {}, keep);
  std::ranges::sort(spans);
  std::string masked;
  size_t at = 0;
  // Spans from different patterns may overlap, and sorting lets one label cover them. With (2,8)
  // and (5,12), the first writes the text before 2 and the label; the second starts before 8, so
  // it adds nothing and only moves `at` to 12.
  for (const auto& [start, end] : spans) {
    if (end <= at) continue;
    masked.append(text.substr(at, std::max(start, at) - at));
    if (start >= at) masked.append(label);
    at = end;
  }
  masked.append(text.substr(at));
  return masked;
}

}  // namespace qorvane::safety
