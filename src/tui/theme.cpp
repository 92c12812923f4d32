/*
 * Turns style names and plain style strings into concrete styles for one of three modes. A Theme
 * fills its name table from the built-in entries and then from the overrides; resolve splits a
 * stacked name into layers, has resolve_layer look up or parse each one, and caches the sum. Plain
 * styles pass through adapt, which moves them onto the palette, while named styles are used as the
 * table holds them. A thread inside an authored_styles scope skips adapt, so resolve keeps
 * separate cache entries for the two cases.
 */
#include "tui/theme.hpp"

#include "base/text.hpp"

namespace qorvane::tui {
namespace {

// The constructor picks a column with the numeric value of ThemeMode, so the three strings must
// stay in the order of that enum.
struct ThemeEntry {
  std::string_view name;
  std::array<std::string_view, 3> styles;  ///< dark, light, mono
};
constexpr auto theme_entries = std::to_array<ThemeEntry>({
    {"accent", {"#3fb950", "#176f2c", "bold"}},
    {"accent.dim", {"#2ea043", "#238636", "dim"}},
    {"success", {"#4ade80", "#116329", "bold"}},
    {"error", {"bold #f85149", "bold #cf222e", "bold reverse"}},
    {"warning", {"#e3b341", "#9a6700", "bold"}},
    {"foreground", {"#e6edf3", "#24292f", ""}},
    {"muted", {"#8b949e", "#57606a", "dim"}},
    {"subtle", {"#6e7681", "#6e7781", "dim"}},
    {"surface", {"on #161b22", "on #f6f8fa", ""}},
    {"selected", {"bold #f0f6fc on #21262d", "bold #24292f on #d0d7de", "reverse"}},
    {"agent", {"#a78bfa", "#8250df", "bold"}},
    {"path", {"#c9d1d9", "#24292f", ""}},
    {"glyph", {"#3fb950", "#176f2c", "bold"}},
    {"rule", {"#30363d", "#d0d7de", "dim"}},
    {"question.body", {"#c0c0c0", "#424a53", ""}},
    {"question.add", {"#9ece6a", "#116329", "bold"}},
    {"question.delete", {"#f7768e", "#cf222e", ""}},
    {"question.hunk", {"#7aa2f7", "#0550ae", "dim"}},
    {"markdown.text", {"white", "#24292f", ""}},
    {"markdown.code", {"white", "#24292f", ""}},
    {"markdown.code_block", {"white", "#24292f", ""}},
    {"markdown.h1", {"bold underline", "bold underline", "bold underline"}},
    {"markdown.h2", {"bold underline", "bold underline", "bold underline"}},
    {"markdown.h3", {"bold", "bold", "bold"}},
    {"markdown.h4", {"bold italic", "bold italic", "bold italic"}},
    {"markdown.h5", {"italic", "italic", "italic"}},
    {"markdown.h6", {"italic", "italic", "italic"}},
    {"markdown.strong", {"bold", "bold", "bold"}},
    {"markdown.em", {"italic", "italic", "italic"}},
    {"markdown.link", {"underline #79d8e0", "underline #0f6f78", "underline"}},
    {"markdown.block_quote", {"#8b949e", "#57606a", "dim"}},
});

/// By Role, then dark and light.
constexpr std::array<std::array<std::string_view, 2>, 7> palettes = {{{"#a3adb8", "#57606a"},
                                                                      {"#8e98a4", "#626a73"},
                                                                      {"#56d364", "#17752f"},
                                                                      {"#e3b341", "#8a5a00"},
                                                                      {"#ff7b72", "#cf222e"},
                                                                      {"#79d8e0", "#0f6f78"},
                                                                      {"#b9a3ff", "#7a44d6"}}};
// The size is tested before an entry is added, so the cache holds at most 4097 entries and is then
// emptied as a whole.
constexpr size_t cache_limit = 4096;

// A depth and not a flag, so that the end of an inner scope leaves the outer one in force.
thread_local int authored_depth = 0;

// Colours 9 to 15 share the roles of 1 to 7: 12 % 8 is 4, which gives info. Colour 8 is taken out
// first, as it would otherwise fall on 0, which has no role.
std::optional<Role> role_of(int standard_color) {
  constexpr std::array<std::optional<Role>, 8> by_hue = {std::nullopt, Role::error, Role::success, Role::warning,
                                                         Role::info,   Role::agent, Role::info,    std::nullopt};
  return standard_color == 8 ? Role::subtle : by_hue[standard_color % 8];
}

Color palette_color(std::optional<Role> role, ThemeMode mode) {
  return role ? Color::parse(role_color(*role, mode)).value_or(Color{}) : Color{};
}

/// The words of a style, with each keyword joined to its argument.
Strings style_terms(std::string_view text) {
  Strings terms;
  for (std::string& word : split_words(text)) {
    // Once joined, a term no longer equals its keyword, so only one word is attached: "bold red on
    // blue" becomes "bold", "red" and "on blue".
    if (!terms.empty() && is_one_of(terms.back(), {"on", "not", "link"})) {
      terms.back() += ' ' + word;
    } else {
      terms.push_back(std::move(word));
    }
  }
  return terms;
}

}  // namespace

std::string_view to_string(ThemeMode mode) {
  return mode == ThemeMode::dark ? "dark" : mode == ThemeMode::light ? "light" : "mono";
}

std::string_view role_color(Role role, ThemeMode mode) {
  // Mono has to return early: its enum value is 2, and each row of the palettes has only columns 0
  // and 1.
  return mode == ThemeMode::mono ? "" : palettes[static_cast<size_t>(role)][static_cast<size_t>(mode)];
}

Style adapt(Style style, ThemeMode mode) {
  const bool standard = style.foreground.is_standard();
  if (mode == ThemeMode::mono) {
    if (standard) style.foreground = {};
    return style;
  }
  // The palette is meant for the terminal's own background, so a style that brings another one, or
  // swaps the two colours, keeps its foreground.
  if (style.background.is_set() || style.has(Style::reverse)) return style;
  if (standard) style.foreground = palette_color(role_of(style.foreground.red), mode);
  if (style.has(Style::dim)) {
    // Dimming is replaced by a colour: a bare "dim" takes the muted colour and loses the
    // attribute, while a dim standard red has already become the error colour above.
    if (!style.foreground.is_set()) style.foreground = palette_color(Role::muted, mode);
    style.set(Style::dim, false);
  }
  return style;
}

ScopeExit authored_styles() {
  ++authored_depth;
  // The count that goes down belongs to the thread that runs this, so the returned object must be
  // kept for the scope and destroyed on the thread that made it.
  return ScopeExit([] { --authored_depth; });
}

bool authored() { return authored_depth > 0; }

bool is_style(std::string_view text) {
  const Strings terms = style_terms(text);
  return !terms.empty() && std::ranges::all_of(terms, [](const std::string& term) {
    return std::ranges::find(theme_entries, term, &ThemeEntry::name) != theme_entries.end() || Style::parse(term);
  });
}

std::string layer(std::string_view base, std::string_view top) {
  if (base.empty() || top.empty()) return std::string(base.empty() ? top : base);
  return fmt::format("{}{}{}", base, layer_separator, top);
}

Theme::Theme(ThemeMode mode, const std::map<std::string, std::string>& overrides) : mode_(mode) {
  for (const auto& entry : theme_entries) {
    // A built-in style that does not parse throws here, whichever Theme is built with that mode.
    styles_.emplace(entry.name, Style::parse(entry.styles[static_cast<size_t>(mode)]).value());
  }
  for (const auto& [name, text] : overrides) {
    // An override that does not parse is skipped and leaves the built-in style in place; a name
    // outside the table is added.
    if (const auto style = Style::parse(text)) styles_[name] = *style;
  }
}

Style Theme::resolve(std::string_view name) const {
  if (name.empty()) return {};
  const bool as_authored = authored();
  std::string key(name);
  key += as_authored ? '1' : '0';
  const auto cache = cache_.lock();
  if (const auto found = cache->find(key); found != cache->end()) return found->second;

  Style style;
  for (const std::string& part : split(name, {&layer_separator, 1})) style = style + resolve_layer(part, as_authored);
  // Other threads wait on this lock while the style is worked out, and resolve_layer must not call
  // back into resolve.
  if (cache->size() > cache_limit) cache->clear();
  cache->emplace(std::move(key), style);
  return style;
}

Style Theme::resolve_layer(std::string_view name, bool as_authored) const {
  const auto reroute = [&](const Style& style) { return as_authored ? style : adapt(style, mode_); };
  // The whole string is tried first so that adapt sees its parts together. Term by term, the "red"
  // of "red on blue" would be rerouted without regard to the background.
  if (const auto whole = Style::parse(name)) return reroute(*whole);
  Style style;
  for (const std::string& term : style_terms(name)) {
    if (const auto named = styles_.find(term); named != styles_.end()) {
      style = style + named->second;
    } else if (const auto plain = Style::parse(term)) {
      style = style + reroute(*plain);
    } else {
      // One unknown term voids this layer, including the terms already added, but not the other
      // layers of the stack.
      return {};
    }
  }
  return style;
}

}  // namespace qorvane::tui
