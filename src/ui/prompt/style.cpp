/*
 * Builds the prompt's style sheet by filling the palette of the given mode into the class
 * templates.
 */
#include "ui/prompt/style.hpp"

#include "base/data.hpp"
#include "base/text.hpp"

namespace qorvane::ui {

tui::StyleSheet build_prompt_style(tui::ThemeMode mode) {
  const Json& table = data_json("ui/prompt_styles.json");
  // The role names are views into `table`, so the palette must not outlive it.
  std::vector<std::pair<std::string_view, std::string>> palette;
  for (const auto& [role, style] : table["palettes"][to_string(mode)].members())
    palette.emplace_back(role, style.str());
  std::vector<std::pair<std::string, std::string>> classes;
  for (const auto& [name, style] : table["classes"].members()) classes.emplace_back(name, fill(style.str(), palette));
  return classes;
}

}  // namespace qorvane::ui
