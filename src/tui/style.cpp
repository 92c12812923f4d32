/*
 * Parses colours and styles from words, layers styles, and writes the escape sequences that change
 * one style into another. Colours given as rgb keep their channels until append_color, which
 * reduces them to the 256 colour palette or the 16 standard colours where the depth demands it. A
 * style refers to its link by an id in one table, which the whole process shares behind a lock.
 */
#include "tui/style.hpp"

#include <charconv>

#include "base/locked.hpp"
#include "base/text.hpp"

namespace qorvane::tui {
namespace {

struct AttributeName {
  std::string_view name;
  Style::Attribute attribute;
  int code;
};
constexpr std::array<AttributeName, 9> attribute_names = {{{"bold", Style::bold, 1},
                                                           {"dim", Style::dim, 2},
                                                           {"italic", Style::italic, 3},
                                                           {"underline", Style::underline, 4},
                                                           {"blink", Style::blink, 5},
                                                           {"reverse", Style::reverse, 7},
                                                           {"conceal", Style::conceal, 8},
                                                           {"strike", Style::strike, 9},
                                                           {"overline", Style::overline, 53}}};
constexpr std::array<std::string_view, 8> color_names = {"black", "red",     "green", "yellow",
                                                         "blue",  "magenta", "cyan",  "white"};
constexpr std::array<std::pair<std::string_view, int>, 2> indexed_names = {{{"dark_orange", 208}, {"violet", 177}}};
// Channel values of the six steps per colour in the 6 × 6 × 6 cube, numbers 16 to 231.
constexpr std::array<int, 6> cube_levels = {0, 95, 135, 175, 215, 255};

std::optional<Style::Attribute> find_attribute(std::string_view name) {
  for (const auto& entry : attribute_names) {
    if (entry.name == name) return entry.attribute;
  }
  return std::nullopt;
}

std::optional<uint8_t> parse_byte(std::string_view digits, int base = 10) {
  uint8_t value = 0;
  // from_chars reports empty, non-numeric and overflowing input such as 256; the check of end
  // refuses trailing characters, as in 12x.
  const auto [end, error] = std::from_chars(digits.begin(), digits.end(), value, base);
  if (error != std::errc() || end != digits.end()) return std::nullopt;
  return value;
}

std::optional<Color> parse_channels(std::string_view red, std::string_view green, std::string_view blue, int base) {
  const auto r = parse_byte(red, base);
  const auto g = parse_byte(green, base);
  const auto b = parse_byte(blue, base);
  if (!r || !g || !b) return std::nullopt;
  return Color{Color::Kind::rgb, *r, *g, *b};
}

std::optional<std::string_view> call_argument(std::string_view text, std::string_view opening) {
  if (!text.starts_with(opening) || !text.ends_with(')')) return std::nullopt;
  return text.substr(opening.size(), text.size() - opening.size() - 1);
}

// The limits lie midway between neighbours in cube_levels. From 95 up the steps are 40 apart, so
// 200 gives 165 / 40 = 4, which is level 215.
int nearest_cube_level(int channel) { return channel < 48 ? 0 : channel < 115 ? 1 : (channel - 35) / 40; }

Color to_indexed(Color color) {
  const auto [low, high] = std::minmax({color.red, color.green, color.blue});
  // Channels this close go to the grey ramp, which is finer than the cube: 100, 110, 105 average
  // 105 and give 232 + 10 = 242. The extremes take the cube's black and white.
  if (high - low < 24) {
    const int grey = (color.red + color.green + color.blue) / 3;
    return Color::indexed(grey < 4 ? 16 : grey > 246 ? 231 : 232 + std::clamp((grey - 3) / 10, 0, 23));
  }
  // 255, 135, 0 has levels 5, 2 and 0, so 16 + 180 + 12 = 208.
  return Color::indexed(16 + 36 * nearest_cube_level(color.red) + 6 * nearest_cube_level(color.green) +
                        nearest_cube_level(color.blue));
}

Color to_rgb(int number) {
  const auto make = [](int r, int g, int b) { return Color{Color::Kind::rgb, uint8_t(r), uint8_t(g), uint8_t(b)}; };
  if (number >= 232) {
    const int grey = 8 + (number - 232) * 10;
    return make(grey, grey, grey);
  }
  // Numbers below 16 would index out of range here; append_color calls this only for colours that
  // are not standard. 208 becomes 192, which is 5, 2, 0 in base 6 and so 255, 135, 0.
  number -= 16;
  return make(cube_levels[number / 36], cube_levels[number / 6 % 6], cube_levels[number % 6]);
}

/// By hue rather than by distance, which would turn most muted colours grey.
Color to_standard(Color color) {
  const auto [low, high] = std::minmax({color.red, color.green, color.blue});
  if (high - low < 40) return Color::indexed(high < 48 ? 0 : high < 128 ? 8 : high < 245 ? 7 : 15);
  const int middle = (low + high) / 2;
  // The bits follow the order of color_names: 1 red, 2 green, 4 blue. For 255, 135, 0 the middle
  // is 127, so red and green make 3, and a high of 255 adds 8 to give 11, bright yellow.
  const int hue = (color.red > middle ? 1 : 0) | (color.green > middle ? 2 : 0) | (color.blue > middle ? 4 : 0);
  return Color::indexed(hue + (high > 230 ? 8 : 0));
}

void append_color(std::string& out, Color color, int base, ColorDepth depth) {
  if (color.kind == Color::Kind::unset || color.kind == Color::Kind::terminal_default) return;
  if (depth == ColorDepth::sixteen && !color.is_standard()) {
    color = to_standard(color.kind == Color::Kind::rgb ? color : to_rgb(color.red));
  } else if (depth == ColorDepth::indexed && color.kind == Color::Kind::rgb) {
    color = to_indexed(color);
  }
  const auto sink = std::back_inserter(out);
  if (color.kind == Color::Kind::rgb) {
    fmt::format_to(sink, ";{};2;{};{};{}", base + 8, color.red, color.green, color.blue);
  } else if (color.is_standard()) {
    // With base 30, colours 0 to 7 give 30 to 37, and 8 to 15 give 90 to 97.
    fmt::format_to(sink, ";{}", color.red < 8 ? base + color.red : base + 52 + color.red);
  } else {
    fmt::format_to(sink, ";{};5;{}", base + 8, color.red);
  }
}

struct Links {
  // The empty first entry makes id 0 mean no link. Entries are only added, so an id stays valid.
  Strings urls{""};
  std::unordered_map<std::string, uint32_t> ids;
};
Locked<Links>& links() {
  static Locked<Links> table;
  return table;
}

/// Applies a word that takes the next one as its argument.
bool apply_keyword(Style& style, std::string_view keyword, const std::string& argument) {
  if (keyword == "link") {
    style.link = link_id(argument);
    return true;
  }
  if (keyword == "not") {
    const auto attribute = find_attribute(argument);
    if (attribute) style.set(*attribute, false);
    return attribute.has_value();
  }
  const auto color = Color::parse(argument);
  if (color) style.background = *color;
  return color.has_value();
}

}  // namespace

std::optional<Color> Color::parse(std::string_view name) {
  if (name == "default") return Color{Kind::terminal_default};
  for (const auto& [known, number] : indexed_names) {
    if (name == known) return indexed(number);
  }
  if (name.size() == 7 && name[0] == '#') {
    return parse_channels(name.substr(1, 2), name.substr(3, 2), name.substr(5, 2), 16);
  }
  if (const auto argument = call_argument(name, "color(")) {
    const auto number = parse_byte(*argument);
    return number ? std::optional(indexed(*number)) : std::nullopt;
  }
  if (const auto argument = call_argument(name, "rgb(")) {
    const Strings parts = split(*argument, ",");
    return parts.size() == 3 ? parse_channels(parts[0], parts[1], parts[2], 10) : std::nullopt;
  }
  if (starts_with_any(name, {"grey", "gray"})) {
    const auto percent = parse_byte(name.substr(4));
    if (!percent || *percent > 100) return std::nullopt;
    // grey50 gives 127, which to_indexed turns into 244.
    const auto level = static_cast<uint8_t>(*percent * 255 / 100);
    return to_indexed({Kind::rgb, level, level, level});
  }
  const bool bright = name.starts_with("bright_");
  const auto found = std::ranges::find(color_names, name.substr(bright ? 7 : 0));
  if (found == color_names.end()) return std::nullopt;
  return indexed(static_cast<int>(found - color_names.begin()) + (bright ? 8 : 0));
}

std::optional<Style> Style::parse(std::string_view text) {
  Style style;
  const Strings words = split_words(text);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (is_one_of(word, {"on", "not", "link"})) {
      ++i;
      if (i == words.size() || !apply_keyword(style, word, words[i])) return std::nullopt;
    } else if (word.starts_with("bg:")) {
      if (!apply_keyword(style, "on", word.substr(3))) return std::nullopt;
    } else if (const auto attribute = find_attribute(word)) {
      style.set(*attribute, true);
    } else if (const auto color = Color::parse(word)) {
      style.foreground = *color;
    } else if (word != "none") {
      return std::nullopt;
    }
  }
  return style;
}

// Keeps on and off disjoint, so an attribute is on, off or left open to the style below.
void Style::set(Attribute attribute, bool value) {
  (value ? on : off) |= attribute;
  (value ? off : on) &= static_cast<uint16_t>(~attribute);
}

// What top states wins and the rest shows through. Bold below and "not bold" on top give a result
// that still carries the off bit, so it also clears bold when layered on yet another style.
Style Style::operator+(const Style& top) const {
  return {.foreground = top.foreground.is_set() ? top.foreground : foreground,
          .background = top.background.is_set() ? top.background : background,
          .on = static_cast<uint16_t>((on & ~top.off) | top.on),
          .off = static_cast<uint16_t>((off & ~top.on) | top.off),
          .link = top.link != 0 ? top.link : link};
}

uint32_t link_id(std::string_view url) {
  std::string safe;
  // Spaces, control characters and bytes from 0x7F up become %XX, so that an escape character in a
  // URL cannot end the sequence it is written into.
  for (const unsigned char c : url) {
    safe += c > ' ' && c < 0x7F ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  const auto table = links().lock();
  const auto [entry, added] = table->ids.try_emplace(safe, static_cast<uint32_t>(table->urls.size()));
  if (added) table->urls.push_back(std::move(safe));
  return entry->second;
}

void append_style_change(std::string& out, const Style& from, const Style& to, ColorDepth depth) {
  if (depth == ColorDepth::plain) return;
  // A style reset does not end a link, so links have their own sequence; id 0 writes an empty URL,
  // which ends the link.
  if (from.link != to.link) out += "\x1b]8;;" + links().lock()->urls[to.link] + "\x1b\\";
  const bool colored = depth != ColorDepth::none;
  if (from.on == to.on && (!colored || (from.foreground == to.foreground && from.background == to.background))) return;
  // Starts from a reset and restates the whole style, so no codes for switching attributes off are
  // needed: bold red gives 0;1;31.
  out += "\x1b[0";
  for (const auto& entry : attribute_names) {
    if (to.has(entry.attribute)) out += ';' + std::to_string(entry.code);
  }
  if (colored) {
    append_color(out, to.foreground, 30, depth);
    append_color(out, to.background, 40, depth);
  }
  out += 'm';
}

}  // namespace qorvane::tui
