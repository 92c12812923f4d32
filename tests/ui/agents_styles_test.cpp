/*
 * Looks up single classes in the style table built for each theme and compares them with exact
 * styles; the mono table is also scanned whole.
 */
#include "ui/agents_view/styles.hpp"

namespace qorvane::ui::agents_view {
namespace {

// The "(missing)" marker keeps an absent class apart from one present with an empty style, which
// is what mono expects of root.
std::string style_of(const StyleTable& table, std::string_view name) {
  for (const auto& [class_name, style] : table)
    if (class_name == name) return style;
  return "(missing)";
}

TEST(AgentsStyles, TranslatesTheDarkTableForEachTheme) {
  using tui::ThemeMode;
  // The dark md.code row takes its #FFA657 from here, while the light row expects #953800 for the
  // same palette entry.
  const std::map<std::string, std::string> palette = {{"markdown.code", "#FFA657"}, {"markdown.h1", "bold #C9D1D9"}};
  const std::vector<std::tuple<ThemeMode, std::string, std::string>> cases = {
      {ThemeMode::dark, "root", "bg:#0d1117 #e6edf3"},
      {ThemeMode::light, "root", "bg:#ffffff #24292f"},
      {ThemeMode::light, "md.code", "bg:#eaeef2 #953800"},
      {ThemeMode::light, "md.h1", "bold #24292f"},
      {ThemeMode::dark, "md.code", "bg:#161b22 #FFA657"},
      {ThemeMode::mono, "badge", "bold"},
      {ThemeMode::mono, "button.yes", "bold"},
      {ThemeMode::mono, "root", ""},
      {ThemeMode::mono, "selection", ""},
  };
  for (const auto& [mode, name, style] : cases)
    EXPECT_EQ(style_of(agents_style_table(mode, palette), name), style) << to_string(mode) << " " << name;
  for (const auto& [name, style] : agents_style_table(ThemeMode::mono, palette))
    EXPECT_EQ(style.find('#'), std::string::npos) << name;
}

}  // namespace
}  // namespace qorvane::ui::agents_view
