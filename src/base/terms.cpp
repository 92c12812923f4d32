/*
 * Finds ideograph runs in a text, spreads a run into overlapping character pairs within a term
 * set, and counts the terms two sets share.
 */
#include "base/terms.hpp"

#include "base/regex.hpp"
#include "base/utf8.hpp"

namespace qorvane {

Strings ideograph_runs(std::string_view text) {
  static const Regex run(R"([\x{3400}-\x{9FFF}]+)");
  return is_ascii(text) ? Strings() : run.find_texts(text);
}

void add_character_pairs(Terms& terms, std::string_view run) {
  const std::u32string characters = to_utf32(run);
  // Three characters give two pairs; an empty or one-character run adds none.
  for (size_t at = 0; at + 1 < characters.size(); ++at) terms.insert(to_utf8(characters.substr(at, 2)));
}

size_t count_shared(const Terms& a, const Terms& b) {
  return static_cast<size_t>(std::ranges::count_if(a, [&](const std::string& term) { return b.contains(term); }));
}

}  // namespace qorvane
