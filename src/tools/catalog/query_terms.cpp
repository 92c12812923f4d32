#include "tools/catalog/query_terms.hpp"

#include <algorithm>

#include "base/data.hpp"
#include "base/regex.hpp"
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
  static const Regex run(R"(([a-z0-9_-]{2,})|[\x{3400}-\x{9FFF}]+)");
  constexpr size_t ideograph_bytes = 3;
  const std::string query = normalize_query(text);
  Terms terms;
  for (const auto& match : run.find_all(query)) {
    const std::string_view found = match.view();
    if (match.matched(1) || found.size() == ideograph_bytes) {
      terms.emplace(found);
      continue;
    }
    for (size_t at = 0; at + ideograph_bytes < found.size(); at += ideograph_bytes) {
      terms.emplace(found.substr(at, 2 * ideograph_bytes));
    }
  }
  return terms;
}

}  // namespace qorvane::tools
