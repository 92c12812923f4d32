/*
 * Turns the theme and Markdown settings into a color mode and a map of styles, and installs both
 * on the shared console as one new theme object. A fixed name settles the mode by itself; "auto"
 * depends on the terminal's background, which resolve_theme may have to ask for and
 * resolve_theme_quietly uses only if it is already known. The preset and the custom file fill the
 * style map through the same table of keys. What the user typed meanwhile is split between the
 * input queue and the next prompt.
 */
#include "ui/theme.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "foundation/paths.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/injected_input.hpp"
#include "tui/console.hpp"
#include "ui/background.hpp"
#include "ui/status_cache.hpp"

namespace qorvane::ui {
namespace {

using tui::ThemeMode;
using Palette = std::map<std::string, std::string>;

struct PaletteKey {
  std::string_view key;
  std::string_view style_name;
  std::string_view green_red;  ///< the default preset sets nothing, which leaves every key to the theme
};
constexpr auto palette_keys = std::to_array<PaletteKey>({
    {"h1", "markdown.h1", "bold #4ade80"},
    {"h2", "markdown.h2", "bold #22c55e"},
    {"h3", "markdown.h3", "bold #f85149"},
    {"h4", "markdown.h4", "bold #f85149"},
    {"h5", "markdown.h5", "#f85149"},
    {"h6", "markdown.h6", "#f85149"},
    {"code", "markdown.code", ""},
    {"code_block", "markdown.code_block", ""},
    {"link", "markdown.link", ""},
    {"bold", "markdown.strong", ""},
    {"italic", "markdown.em", ""},
    {"quote", "markdown.block_quote", ""},
});

std::string normalized(std::string_view setting) { return or_default(to_lower(trim(setting)), "auto"); }

// No value stands both for "auto" and for an unknown name. resolve_theme tells them apart with a
// second check; the quiet form treats them alike.
std::optional<ThemeMode> fixed_mode(std::string_view setting) {
  for (const ThemeMode mode : {ThemeMode::dark, ThemeMode::light, ThemeMode::mono}) {
    if (to_string(mode) == normalized(setting)) return mode;
  }
  return std::nullopt;
}

Json read_custom_palette() {
  const Path file = foundation::active_home() / "markdown_theme.json";
  if (!path_exists(file)) return {};
  try {
    Json stored = Json::parse(read_bytes(file));
    // An array or a number is valid JSON but has no keys to look up. Throwing here gives it the
    // same report and fallback as a syntax error.
    if (!stored.is_object()) throw ValueError("top-level JSON value must be an object");
    return stored;
  } catch (const std::exception& error) {
    tui::console().print_format("[yellow]markdown_theme.json ignored ({}); using default Markdown palette.[/]",
                                error.what());
    return {};
  }
}

Palette custom_palette() {
  const Json stored = read_custom_palette();
  Palette palette;
  std::set<std::string_view> invalid;
  // A bad style costs only its own key, and all bad keys share one message after the loop. An
  // empty style that parses is neither reported nor set, so the theme keeps its own.
  for (const PaletteKey& entry : palette_keys) {
    const std::string style = to_lower(stored[entry.key].text());
    if (!tui::Style::parse(style)) {
      invalid.insert(entry.key);
    } else if (!style.empty()) {
      palette.emplace(entry.style_name, style);
    }
  }
  if (!invalid.empty()) {
    tui::console().print_format("[yellow]markdown_theme.json: ignored invalid style(s) for {}.[/]",
                                join(invalid, ", "));
  }
  return palette;
}

}  // namespace

ThemeMode resolve_theme(std::string_view name, bool refresh) {
  if (const auto mode = fixed_mode(name)) return *mode;
  if (normalized(name) != "auto") throw ValueError("theme expects auto, dark, light, or mono");
  return detect_background(refresh).value_or(ThemeMode::dark);
}

ThemeMode resolve_theme_quietly(std::string_view name) {
  if (const auto mode = fixed_mode(name)) return *mode;
  // Mono says nothing about the background, so "auto" must not inherit it: going from mono to
  // "auto" with no known background gives dark, while an active light stays light.
  const ThemeMode active = tui::console().theme()->mode();
  return known_background().value_or(active == ThemeMode::mono ? ThemeMode::dark : active);
}

ThemeMode ui_theme_mode() { return resolve_theme_quietly(foundation::config_text("theme")); }

ThemeMode apply_ui_theme(std::string_view name, bool refresh) {
  // This comes first because it throws for an unknown name, and the console then keeps the theme
  // it had.
  const ThemeMode mode = resolve_theme(name, refresh);
  const Palette palette = load_markdown_palette(foundation::config_text("markdown_theme"));
  tui::console().set_theme(std::make_shared<const tui::Theme>(mode, palette));
  return mode;
}

Palette load_markdown_palette(std::string_view name) {
  const std::string preset = to_lower(trim(name));
  if (preset == "custom") return custom_palette();
  Palette palette;
  for (const PaletteKey& entry : palette_keys) {
    if (preset == "green-red" && !entry.green_red.empty()) palette.emplace(entry.style_name, entry.green_red);
  }
  return palette;
}

bool warn_theme_mismatch(std::string_view name) {
  const auto mode = fixed_mode(name);
  // "auto" has no mode of its own to compare, and mono is not checked against a background.
  if (!mode || mode == ThemeMode::mono) return false;
  const auto background = detect_background();
  if (!background || background == mode) return false;
  tui::console().print_format(
      "[warning]Your terminal background looks {0}; {1} text is made for a {1} background. "
      "Use /theme auto to follow the terminal.[/]",
      to_string(*background), to_string(*mode));
  return true;
}

void theme_startup_notice(std::string_view setting, bool saved) {
  const Path marker = foundation::active_home() / "theme_notice_shown";
  if (path_exists(marker) || !tui::console().is_terminal()) return;
  if (saved) {
    // Returning here leaves the marker unwritten, so a saved theme that raised no warning is
    // checked again at the next start.
    if (!warn_theme_mismatch(setting)) return;
  } else if (const auto background = detect_background()) {
    tui::console().print_format("[muted]Text colors follow your {} terminal background. Change them with /theme.[/]",
                                to_string(*background));
  } else {
    tui::console().print(
        "[muted]Text colors assume a dark terminal background. Use /theme light if yours is light.[/]");
  }
  // Only the marker's existence counts. If it cannot be written, the start goes on and the notice
  // appears again next time.
  best_effort("write the theme marker", [&] { write_bytes(marker, ""); });
}

void restore_typeahead() {
  // With "ls\ngit st" typed, "ls" is queued and "git st" is parked. The last piece must leave the
  // list before the loop, or it would be queued as well.
  Strings lines = split(take_typeahead(), "\n");
  park_input(lines.back());
  lines.pop_back();
  for (const std::string& line : lines) {
    if (!is_blank(line)) runtime::enqueue_user_input(line);
  }
}

}  // namespace qorvane::ui
