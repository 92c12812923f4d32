#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "tui/theme.hpp"

/// The `theme` and `markdown_theme` settings, applied to the shared console.
namespace qorvane::ui {

inline constexpr std::array<std::string_view, 4> THEMES = {"auto", "dark", "light", "mono"};

/// The mode of a setting. "auto" follows the terminal, which is asked once, or again with `refresh`.
/// Throws ValueError for an unknown name.
tui::ThemeMode resolve_theme(std::string_view name, bool refresh = false);
/// As `resolve_theme`, but never asks the terminal and never fails.
tui::ThemeMode resolve_theme_quietly(std::string_view name);
/// The mode of the `theme` setting, resolved quietly: for an application's style sheet.
tui::ThemeMode ui_theme_mode();

/// Installs the setting's theme, with the Markdown palette, on the console.
tui::ThemeMode apply_ui_theme(std::string_view name, bool refresh = false);
/// The `markdown.*` styles that a palette sets. A broken custom file is reported and gives the default.
std::map<std::string, std::string> load_markdown_palette(std::string_view name);

/// Warns when "dark" or "light" differs from the terminal's known background. True when it did.
bool warn_theme_mismatch(std::string_view name);
/// The notice that an account gets once. `saved`: the theme came from the preferences or the command line.
void theme_startup_notice(std::string_view setting, bool saved);

/// Hands back what the user typed while the terminal was being asked: finished lines are queued as input, and the
/// next prompt opens with the rest.
void restore_typeahead();

}  // namespace qorvane::ui
