#include "tools/catalog/query_terms.hpp"

#include <algorithm>

#include "base/data.hpp"
#include "base/terms.hpp"
#include "base/utf8.hpp"

namespace qorvane::tools {
namespace {

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_phrase(std::string_view trigger) {
  return std::ranges::any_of(to_utf32(trigger), [](char32_t c) { return c == ' ' || (c >= 0x4E00 && c <= 0x9FFF); });
}

}  // namespace

std::string normalize_query(std::string_view text) {
  std::string query = case_fold(text);
  if (is_ascii(query)) return query;
  std::string concepts;
  for (const auto& [concept_name, phrases] : data_json("agent_tools/routing.json")["aliases"].members()) {
    for (const Json& phrase : phrases.items()) {
      if (contains(query, phrase.str())) concepts += " " + concept_name;
    }
  }
  return query + concepts;
}

bool has_trigger(std::string_view query, std::string_view trigger) {
  for (size_t at = query.find(trigger); at != std::string_view::npos; at = query.find(trigger, at + 1)) {
    const size_t end = at + trigger.size();
    const bool embedded =
        (at > 0 && is_letter_or_digit(query[at - 1])) || (end < query.size() && is_letter_or_digit(query[end]));
    if (!embedded || is_phrase(trigger)) return true;
  }
  return false;
}

Terms lexical_terms(std::string_view text) {
  const std::string query = normalize_query(text);
  Terms terms;
  // The words are the runs of [a-z0-9_-] of two or more.
  const auto in_word = [](char c) { return is_letter_or_digit(c) || c == '_' || c == '-'; };
  for (size_t at = 0; at < query.size();) {
    const size_t start = at;
    while (at < query.size() && in_word(query[at])) ++at;
    if (at - start >= 2) terms.emplace(query, start, at - start);
    if (at == start) ++at;
  }
  terms.merge(ideograph_terms(query));
  return terms;
}

Terms ideograph_terms(std::string_view normalized) {
  Terms terms;
  if (is_ascii(normalized)) return terms;
  for (const std::string& run : ideograph_runs(normalized)) {
    if (char_count(run) == 1) terms.insert(run);
    add_character_pairs(terms, run);
  }
  return terms;
}

}  // namespace qorvane::tools
