#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/text_input.hpp"

namespace qorvane::ui {

/// Whatever looks like a placeholder, such as "[Pasted #1 ~12 lines @0a1b2c3d]", registered or not.
std::vector<tui::TextRange> find_placeholders(std::string_view text);

/// The placeholders of one input line, and the texts that they stand for.
class PasteRegistry {
 public:
  PasteRegistry();

  /// What to insert for a paste: a placeholder when the settings call it large, else the text itself.
  std::string summarize(const std::string& pasted);
  /// With each registered placeholder replaced by its text.
  std::string expand(std::string_view text) const;

  /// Turns a stretch of the input into a placeholder, unless it is blank, or one line that is shorter than that.
  void fold(tui::TextInput& input, tui::TextRange stretch);
  /// Turns the placeholder that the cursor touches back into its text. It stays registered, for undo.
  void unfold(tui::TextInput& input) const;

 private:
  std::string next_token(std::string_view kind, std::string_view content) const;

  std::vector<std::pair<std::string, std::string>> contents_;  ///< by token
  /// Keeps a token that is recalled from the history from standing for a later paste.
  std::string nonce_;
};

}  // namespace qorvane::ui
