#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/locked.hpp"
#include "base/scope.hpp"
#include "tui/style.hpp"

/// Printing code names styles, never colours. The theme names are accent, accent.dim, success, error, warning,
/// foreground, muted, subtle, surface, selected, agent, path, glyph, rule and markdown.*. Plain styles ("dim",
/// "bold cyan") are rerouted onto a palette that is readable on the terminal's background.
namespace qorvane::tui {

enum class ThemeMode { dark, light, mono };
std::string_view to_string(ThemeMode mode);

enum class Role { muted, subtle, success, warning, error, info, agent };
/// The "#rrggbb" that plain styles are rerouted to; empty in mono.
std::string_view role_color(Role role, ThemeMode mode);

/// Moves a standard colour or the faint attribute onto the mode's palette. Explicit colours, and styles that paint a
/// background, stay as they are.
Style adapt(Style style, ThemeMode mode);

/// Until the scope ends, what this thread prints keeps its plain styles exactly as written. Scopes nest.
ScopeExit authored_styles();
bool authored();

/// Whether the text is a style: plain words, theme names or a mix of both.
bool is_style(std::string_view text);

/// The style names of one mode. Safe to share between threads.
class Theme {
 public:
  /// `overrides` maps theme names to plain style strings.
  explicit Theme(ThemeMode mode = ThemeMode::dark, const std::map<std::string, std::string>& overrides = {});

  ThemeMode mode() const { return mode_; }
  /// The style that a name, a style string or a stack of them (see `layer`) stands for. No style for an unknown one.
  Style resolve(std::string_view name) const;

 private:
  Style resolve_layer(std::string_view name, bool as_authored) const;

  ThemeMode mode_;
  std::map<std::string, Style, std::less<>> styles_;
  mutable Locked<std::unordered_map<std::string, Style>> cache_;
};

/// The name of style `top` laid over style `base`.
std::string layer(std::string_view base, std::string_view top);
inline constexpr char layer_separator = '\n';

}  // namespace qorvane::tui
