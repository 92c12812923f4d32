#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "tui/text.hpp"

/// Markup: "[bold accent]Saved[/bold accent] [muted]3 files[/] [link=https://…]docs[/link]". Only a bracketed run
/// that names a style is a tag, so "[on|off]" and "[x]" print as they stand. `\[` is a literal bracket.
namespace qorvane::tui {

/// No value when a closing tag has no opening one.
std::optional<Text> parse_markup(std::string_view markup);
/// Markup that shows `text` literally. Everything from outside goes through here, or through `markup`.
std::string escape(std::string_view text);
/// What the markup shows, without its styles.
std::string strip_markup(std::string_view markup);
/// Markup that shows `text` literally in a style.
std::string styled(std::string_view text, std::string_view style);

namespace detail {

struct Literal {
  std::string_view text;
};

template <class Value>
decltype(auto) as_literal(const Value& value) {
  if constexpr (std::is_convertible_v<const Value&, std::string_view>) {
    return Literal{value};
  } else if constexpr (std::is_same_v<Value, std::filesystem::path>) {
    return Literal{value.native()};
  } else {
    return value;
  }
}

}  // namespace detail

/// Formats markup; every text or path argument is escaped.   markup("[error]No such file: {}[/]", path)
template <class... Args>
std::string markup(std::string_view pattern, const Args&... args) {
  return fmt::format(fmt::runtime(pattern), detail::as_literal(args)...);
}

}  // namespace qorvane::tui

/// Pads first and escapes afterwards, so that a width counts what is shown.
template <>
struct fmt::formatter<qorvane::tui::detail::Literal> : fmt::formatter<fmt::string_view> {
  fmt::appender format(const qorvane::tui::detail::Literal& literal, fmt::format_context& context) const;
};
