#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qorvane {

/// The names of an enumeration's values, in the order of their declaration.
///   constexpr EnumNames<Colour, 2> colours{{"red", "green"}};
template <class Enum, size_t Count>
struct EnumNames {
  std::array<std::string_view, Count> names;

  constexpr std::string_view name(Enum value) const { return names[static_cast<size_t>(value)]; }
  constexpr std::optional<Enum> parse(std::string_view text) const {
    for (size_t i = 0; i < Count; ++i)
      if (names[i] == text) return static_cast<Enum>(i);
    return std::nullopt;
  }
};

}  // namespace qorvane
