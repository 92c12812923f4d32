/*
 * Replaces large pastes and folded stretches by short tokens and puts the texts back on demand.
 * summarize and fold add pairs of token and text to contents_, and expand replaces each token it
 * finds there. Entries are never removed, so a token brought back by undo can still be expanded.
 */
#include "ui/prompt/pastes.hpp"

#include "base/hash.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "foundation/runtime_config.hpp"

namespace qorvane::ui {
namespace {

size_t line_count(std::string_view text) { return std::ranges::count(text, '\n') + 1; }

bool is_large(std::string_view pasted) {
  // Either limit is enough: one very long line is large, and so are many short ones.
  return std::cmp_greater_equal(line_count(pasted), foundation::config_int("paste_summary_min_lines")) ||
         std::cmp_greater_equal(char_count(pasted), foundation::config_int("paste_summary_min_chars"));
}

}  // namespace

std::vector<tui::TextRange> find_placeholders(std::string_view text) {
  // The "@" part is optional, so tokens without a nonce are found too.
  static const Regex token(R"(\[(?:Pasted|Snippet) #[0-9]+ ~[0-9]+ lines(?: @[0-9a-f]{8})?\])");
  std::vector<tui::TextRange> found;
  if (!contains(text, " lines")) return found;
  for (const auto& match : token.find_all(text)) found.push_back({match.start(), match.end()});
  return found;
}

PasteRegistry::PasteRegistry() : nonce_(random_hex(8)) {}

std::string PasteRegistry::next_token(std::string_view kind, std::string_view content) const {
  // Both kinds share one count, and it only grows, so no number comes twice in a registry.
  return fmt::format("[{} #{} ~{} lines @{}]", kind, contents_.size() + 1, line_count(content), nonce_);
}

std::string PasteRegistry::summarize(const std::string& pasted) {
  if (pasted.empty() || !foundation::config_flag("paste_summary") || !is_large(pasted)) return pasted;
  return contents_.emplace_back(next_token("Pasted", pasted), pasted).first;
}

std::string PasteRegistry::expand(std::string_view text) const {
  std::string expanded(text);
  for (const auto& [token, content] : contents_) expanded = replace_all(expanded, token, content);
  return expanded;
}

void PasteRegistry::fold(tui::TextInput& input, tui::TextRange stretch) {
  // Expanded first, so that a stretch with placeholders in it is stored as full text and not as
  // tokens within a token.
  std::string content = expand(stretch.of(input.text()));
  const std::string token = next_token("Snippet", content);
  // "[Snippet #1 ~1 lines @0a1b2c3d]" has 31 characters, so a single line of 30 stays as it is.
  if (is_blank(content) || (line_count(content) == 1 && char_count(content) < token.size())) return;
  contents_.emplace_back(token, std::move(content));
  input.replace(stretch.from, stretch.to, token);
}

void PasteRegistry::unfold(tui::TextInput& input) const {
  for (const tui::TextRange token : find_placeholders(input.text())) {
    if (input.cursor() < token.from || input.cursor() > token.to) continue;
    const std::string content = expand(token.of(input.text()));
    // A token that isn't registered expands to itself and is left alone. The return matters after
    // a replacement, as the other ranges no longer fit the text.
    if (content != token.of(input.text())) input.replace(token.from, token.to, content);
    return;
  }
}

}  // namespace qorvane::ui
