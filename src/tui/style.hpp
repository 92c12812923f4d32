#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorvane::tui {

struct Color {
  enum class Kind : uint8_t { unset, terminal_default, indexed, rgb };
  Kind kind = Kind::unset;
  uint8_t red = 0;  ///< also the number of an indexed colour
  uint8_t green = 0;
  uint8_t blue = 0;

  static Color indexed(int number) { return {Kind::indexed, static_cast<uint8_t>(number)}; }
  /// "red", "bright_blue", "dark_orange", "grey50", "color(196)", "#rrggbb", "rgb(1,2,3)" or "default".
  static std::optional<Color> parse(std::string_view name);

  bool is_set() const { return kind != Kind::unset; }
  /// One of the sixteen colours whose look the terminal decides.
  bool is_standard() const { return kind == Kind::indexed && red < 16; }
  bool operator==(const Color&) const = default;
};

/// How many colours a terminal shows. `none` keeps attributes such as bold; `plain` writes no sequence at all.
enum class ColorDepth { plain, none, sixteen, indexed, rgb };

/// Colours, attributes and a hyperlink. What a style leaves unset shows through from the one beneath.
struct Style {
  enum Attribute : uint16_t {
    bold = 1 << 0,
    dim = 1 << 1,
    italic = 1 << 2,
    underline = 1 << 3,
    blink = 1 << 4,
    reverse = 1 << 5,
    conceal = 1 << 6,
    strike = 1 << 7,
    overline = 1 << 8,
  };

  Color foreground;
  Color background;
  uint16_t on = 0;
  uint16_t off = 0;
  uint32_t link = 0;  ///< from `link_id`; 0 for none

  /// A plain style string: "bold #f0f6fc on #21262d", "not dim", "bg:#161b22", "link https://…", "none".
  static std::optional<Style> parse(std::string_view text);

  bool has(Attribute attribute) const { return (on & attribute) != 0; }
  void set(Attribute attribute, bool value);
  /// `top` laid over this style.
  Style operator+(const Style& top) const;
  bool operator==(const Style&) const = default;
};

/// The number that stands for a link target in a Style. Characters that could end the sequence are encoded.
uint32_t link_id(std::string_view url);

/// Appends the sequences that take a terminal from one style to another.
void append_style_change(std::string& out, const Style& from, const Style& to, ColorDepth depth);

}  // namespace qorvane::tui
