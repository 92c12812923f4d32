/*
 * Turns a mode and a Markdown palette into the style sheet that the Agents view draws with.
 * agents_style_table starts from a table written in dark colours, appends the Markdown classes
 * with the palette's overrides, and then translates each string for the mode. current_style keeps
 * the finished sheets in a map keyed by theme_signature, so a sheet is rebuilt when the mode, the
 * Markdown theme or its custom file changes. theme_signature also reloads the preferences when
 * their file has changed, and does so before the mode is read. Each of the two functions guards
 * its own statics with its own mutex.
 */
#include "ui/agents_view/styles.hpp"

#include <map>
#include <mutex>

#include "base/files.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "foundation/paths.hpp"
#include "foundation/preferences.hpp"
#include "foundation/runtime_config.hpp"
#include "ui/theme.hpp"

namespace qorvane::ui::agents_view {
namespace {

// The one place where the plain classes get their look. Colours are the dark ones, and a new
// colour also needs a pair in light_colors, or light mode shows it unchanged. White is left out of
// that map on purpose of this rule: "bg:#1f6feb #ffffff bold" becomes "bg:#0969da #ffffff bold".
const StyleTable& dark_table() {
  static const StyleTable table = {
      {"root", "bg:#0d1117 #e6edf3"},
      {"header", "bold #4ade80"},
      {"header.brand", "bold #4ade80"},
      {"pane.title", "bold #6e7681"},
      {"muted", "#8b949e"},
      {"dim", "#484f58"},
      {"separator", "#262c36"},
      {"key", "#8b949e bold"},
      {"hint", "italic #6e7681"},
      {"empty.title", "bold #c9d1d9"},
      {"stream", "#6e7681"},
      {"agent", "bold #e6edf3"},
      {"user", "bold #f0f6fc"},
      {"input", "bold #4ade80"},
      {"badge", "bold #0d1117 bg:#d29922"},
      {"rail.bg", "bg:#0a0e13"},
      {"rail.head", "bold #e6edf3"},
      {"rail.count", "#6e7681"},
      {"rail.card.selected", "bg:#161b22"},
      {"rail.card.hover", "bg:#10151c"},
      {"rail.bar", "#484f58"},
      {"rail.name", "#c9d1d9"},
      {"rail.name.selected", "bold #f0f6fc"},
      {"rail.task", "#6e7681"},
      {"rail.meta", "#484f58"},
      {"rail.term", "bold #4ade80"},
      {"rail.arrow", "#6e7681"},
      {"spinner", "bold #3fb950"},
      {"running", "bold #3fb950"},
      {"thinking", "bold #3fb950"},
      {"queued", "#8b949e"},
      {"waiting", "#8b949e"},
      {"done", "#6e7681"},
      {"idle", "#6e7681"},
      {"error", "bold #f85149"},
      {"approval", "bold #e3b341"},
      {"title.name", "bold #f0f6fc"},
      {"title.role", "#8b949e"},
      {"chip.model", "bg:#1c2128 #c9d1d9"},
      {"chip.resume", "bg:#1c2128 #c9d1d9"},
      {"chip.hover", "bg:#30363d #f0f6fc"},
      {"chip.warn", "bg:#2d2213 #e3b341"},
      {"chip.warn.hover", "bg:#30363d #e3b341"},
      {"chip.raw", "#d2a8ff bold"},
      {"user.bg", "bg:#161b22"},
      {"user.mark", "bold #3fb950"},
      {"user.text", "#f0f6fc"},
      {"assistant.mark", "#e6edf3"},
      {"tool.ok", "#3fb950"},
      {"tool.error", "#f85149"},
      {"tool.running", "#d29922"},
      {"tool.running.dim", "#5c4813"},
      {"tool.name", "bold #e6edf3"},
      {"tool.arg", "#8b949e"},
      {"tool.gutter", "#484f58"},
      {"tool.row", "bg:#11161d"},
      {"tool.meta", "#6e7681"},
      {"tool.toggle", "#484f58"},
      {"out", "#8b949e"},
      {"out.lineno", "#484f58"},
      {"diff.add", "#3fb950"},
      {"diff.del", "#f85149"},
      {"diff.hunk", "#a371f7"},
      {"message", "#a78bfa"},
      {"message.bar", "#a78bfa"},
      {"message.name", "bold #e6edf3"},
      {"error.text", "#ffa198"},
      {"row.hover", "bg:#10151c"},
      {"selection", "bg:#264f78 #ffffff"},
      {"pill", "bg:#1f6feb #ffffff bold"},
      {"cursor", "bold #3fb950"},
      {"scrollbar.track", "#161b22"},
      {"scrollbar.thumb", "#484f58"},
      {"scrollbar.thumb.active", "#8b949e"},
      {"md.h3", "bold #c9d1d9"},
      {"md.th", "bold #e6edf3"},
      {"md.strike", "strike #8b949e"},
      {"md.codelang", "bg:#161b22 italic #6e7681"},
      {"md.quotebar", "#30363d"},
      {"panel.bg", "bg:#0a0e13"},
      {"profile.border", "#30363d"},
      {"profile.name", "bold #f0f6fc"},
      {"profile.title", "bold #d2a8ff"},
      {"profile.text", "#b1bac4"},
      {"profile.label", "#6e7681"},
      {"profile.value", "#c9d1d9"},
      {"deploy.on", "#3fb950"},
      {"deploy.off", "#6e7681"},
      {"box", "#3d444d"},
      {"box.active", "#3fb950"},
      {"box.pulse", "#2ea043"},
      {"placeholder", "#484f58"},
      {"input.caret", "bold #3fb950"},
      {"approval.border", "#d29922"},
      {"approval.title", "bold #e3b341"},
      {"button.yes", "bg:#238636 #ffffff bold"},
      {"button.no", "bg:#30363d #f0f6fc bold"},
      {"button.hover", "bg:#2ea043 #ffffff bold"},
      {"button.no.hover", "bg:#da3633 #ffffff bold"},
      {"toast.ok", "#3fb950"},
      {"toast.warn", "#e3b341"},
      {"toast.err", "#f85149"},
      {"toast.info", "#58a6ff"},
  };
  return table;
}

struct MarkdownClass {
  const char* name;
  // Used when the palette has no entry for the class, or a blank one. It is written for dark, like
  // the main table, because it passes through the same translation.
  const char* fallback;
  const char* palette_style;  ///< the console's `markdown.*` name that overrides it; empty for none
};
// An empty third field keeps a class out of the palette's reach, so md.list holds its own colour
// under each Markdown theme. Markdown classes listed in dark_table, such as md.h3, can't be
// overridden either.
constexpr MarkdownClass markdown_classes[] = {
    {"md.h1", "bold #f0f6fc", "markdown.h1"},
    {"md.h2", "bold #d2a8ff", "markdown.h2"},
    {"md.bold", "bold #f0f6fc", "markdown.strong"},
    {"md.italic", "italic #c9d1d9", "markdown.em"},
    {"md.code", "bg:#161b22 #ffa657", "markdown.code"},
    {"md.codeblock", "bg:#161b22 #c9d1d9", "markdown.code_block"},
    {"md.link", "underline #58a6ff", "markdown.link"},
    {"md.quote", "italic #8b949e", "markdown.block_quote"},
    {"md.list", "#d2a8ff", ""},
};

// Keys must be lower case, because translated lowers the matched colour before the lookup. Several
// dark shades may share one light shade, so the mapping can't be run backwards.
const std::map<std::string, std::string>& light_colors() {
  static const std::map<std::string, std::string> colors = {
      {"#0d1117", "#ffffff"}, {"#0a0e13", "#f6f8fa"}, {"#161b22", "#eaeef2"}, {"#10151c", "#eef1f5"},
      {"#11161d", "#eaeef2"}, {"#21262d", "#d0d7de"}, {"#1c2128", "#eaeef2"}, {"#262c36", "#d0d7de"},
      {"#30363d", "#d0d7de"}, {"#3d444d", "#8c959f"}, {"#f0f6fc", "#1f2328"}, {"#e6edf3", "#24292f"},
      {"#c9d1d9", "#24292f"}, {"#b1bac4", "#57606a"}, {"#58a6ff", "#0969da"}, {"#1f6feb", "#0969da"},
      {"#264f78", "#0969da"}, {"#a78bfa", "#8250df"}, {"#a371f7", "#8250df"}, {"#8b949e", "#57606a"},
      {"#6e7681", "#6e7781"}, {"#484f58", "#818b98"}, {"#3fb950", "#116329"}, {"#4ade80", "#116329"},
      {"#2ea043", "#176f2c"}, {"#238636", "#1a7f37"}, {"#10261a", "#dafbe1"}, {"#f85149", "#cf222e"},
      {"#ffa198", "#a40e26"}, {"#da3633", "#cf222e"}, {"#e3b341", "#9a6700"}, {"#d29922", "#9a6700"},
      {"#2d2213", "#fff8c5"}, {"#5c4813", "#4d2d00"}, {"#2a1f3d", "#fbefff"}, {"#ffa657", "#953800"},
      {"#d2a8ff", "#8250df"},
  };
  return colors;
}

// Matches a hash and six digits in either case. It is compiled on the first call and shared from
// then on.
const Regex& hex_color() {
  static const Regex pattern("#[0-9a-fA-F]{6}");
  return pattern;
}

// Dark returns the string as it is. Light swaps each hex colour in a single pass, so a replacement
// is not looked up again: "bold #0d1117 bg:#d29922" becomes "bold #ffffff bg:#9a6700". Mono, the
// remaining case, removes the colours and keeps the attributes.
std::string translated(std::string_view style, tui::ThemeMode mode) {
  if (mode == tui::ThemeMode::dark) return std::string(style);
  if (mode == tui::ThemeMode::light) {
    return hex_color().replace(style, [](const Regex::Match& match) {
      const auto found = light_colors().find(to_lower(match.view()));
      return found == light_colors().end() ? match.str() : found->second;
    });
  }
  // Mono: a class whose look was only a colour shows in the terminal's own colours.
  std::string words;
  // Cutting the colours out leaves bare "bg:" or "fg:" words, which name no colour and have to go
  // too. "bg:#161b22 italic #6e7681" is first "bg: italic " and ends as "italic", while a plain
  // "#8b949e" ends as an empty string.
  for (const std::string& word : split_words(hex_color().replace(style, ""))) {
    if (word == "bg:" || word == "fg:") continue;
    words += words.empty() ? word : " " + word;
  }
  return words;
}

}  // namespace

// The rows of dark_table come first and the Markdown classes follow in the order of their array.
// The static table is copied, so translating here leaves the shared one untouched.
StyleTable agents_style_table(tui::ThemeMode mode, const std::map<std::string, std::string>& palette) {
  StyleTable table = dark_table();
  for (const MarkdownClass& entry : markdown_classes) {
    std::string style = entry.fallback;
    // An override of nothing but blanks counts as missing. The check on palette_style makes sure
    // that a palette entry with an empty name can't take over md.list.
    if (const auto found = palette.find(entry.palette_style);
        *entry.palette_style && found != palette.end() && !trim_view(found->second).empty())
      style = found->second;
    // Code has to stand out from the text around it, so an override that sets no background gets
    // the default one. "#ffa657" becomes "bg:#161b22 #ffa657", while a style in the "white on
    // black" form is kept.
    if ((std::string_view(entry.name) == "md.code" || std::string_view(entry.name) == "md.codeblock") &&
        !contains(style, "bg:") && !contains(style, " on "))
      style = "bg:#161b22 " + style;
    table.emplace_back(entry.name, style);
  }
  // Translation comes last so that palette overrides and the background added above are converted
  // as well. In light mode that background turns into #eaeef2.
  for (auto& [name, style] : table) style = translated(style, mode);
  return table;
}

/// The terminal's saved theme wins over the setting: another process may have changed it for this terminal.
tui::ThemeMode current_mode() {
  // Stays empty when no saved theme is obtained, and the configured theme then decides.
  std::string saved;
  best_effort("read the saved theme", [&] { saved = foundation::preferences::get_ui_preferences()["theme"].str(); });
  return resolve_theme_quietly(or_default(saved, foundation::config_text("theme")));
}

std::string theme_signature() {
  static std::mutex mutex;
  // Starts at -1, which is neither a usual file time nor the 0 used for a missing file, so the
  // first call loads the preferences.
  static int64_t preferences_seen = -1;
  const auto stamp = file_stamp(foundation::preferences::preference_path());
  const int64_t preferences_changed = stamp ? stamp->mtime_ns : 0;
  {
    const std::lock_guard lock(mutex);
    // The new stamp is stored before the load, so a load that fails is not repeated on each call
    // but waits for the next change of the file. Holding the lock during the load makes other
    // callers wait for it instead of reading the old theme.
    if (std::exchange(preferences_seen, preferences_changed) != preferences_changed)
      best_effort("reload the preferences", [] { foundation::preferences::load(true); });
  }
  // Case and outer blanks don't matter, and an empty setting means "default", so " Custom " and
  // "custom" give the same signature.
  const std::string markdown = or_default(to_lower(trim(foundation::config_text("markdown_theme"))), "default");
  std::string custom;
  // Just the custom theme is read from a file the user can edit, so its time joins the signature.
  // For other themes, or if that file is missing, the last part stays empty and the signature ends
  // in "|".
  if (markdown == "custom") {
    if (const auto custom_stamp = file_stamp(foundation::active_home() / "markdown_theme.json"))
      custom = std::to_string(custom_stamp->mtime_ns);
  }
  return fmt::format("{}|{}|{}", to_string(current_mode()), markdown, custom);
}

// The returned reference stays good after later theme changes: sheets are not erased, and
// inserting into a std::map doesn't move the existing ones.
const tui::StyleSheet& current_style() {
  static std::mutex mutex;
  static std::map<std::string, tui::StyleSheet> built;
  // Computed before this function's lock is taken, so the two mutexes are not held together and a
  // slow reload doesn't block this map.
  const std::string signature = theme_signature();
  const std::lock_guard lock(mutex);
  auto found = built.find(signature);
  // The sheet is built under the lock, so threads that meet a new signature together build it
  // once. If building throws, nothing is stored and the next call tries again.
  if (found == built.end()) {
    const auto palette = load_markdown_palette(foundation::config_text("markdown_theme"));
    found = built.emplace(signature, tui::StyleSheet(agents_style_table(current_mode(), palette))).first;
  }
  return found->second;
}

}  // namespace qorvane::ui::agents_view
