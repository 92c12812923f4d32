#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/renderable.hpp"

namespace qorvane::tui {

/// A run of text and the name of its style.
struct Fragment {
  std::string text;
  std::string style;

  bool operator==(const Fragment&) const = default;
};

/// Styled text. Its content is literal: never read as markup, and drawn without escape sequences or control
/// characters.   Text("saved ", "success").add(path, "muted")
class Text : public Renderable {
 public:
  Text() = default;
  explicit Text(std::string_view text, std::string_view style = "") { add(text, style); }
  /// Text whose markup does not parse is taken as it stands.
  static Text from_markup(std::string_view markup, std::string_view style = "");
  /// Keeps the colours and attributes of a program's output, and drops its other sequences.
  static Text from_ansi(std::string_view output);

  Text& add(std::string_view text, std::string_view style = "");
  Text& add(const Text& more);
  Text& add_markup(std::string_view markup, std::string_view style = "") { return add(from_markup(markup, style)); }
  /// Lays a style beneath, or over, the whole text.
  Text& under(std::string_view style);
  Text& over(std::string_view style);
  /// Long lines are cut with an ellipsis instead of wrapped.
  Text& no_wrap();

  const std::vector<Fragment>& fragments() const { return fragments_; }
  bool empty() const { return fragments_.empty(); }
  std::string plain() const;
  /// The cells of the text, taken as one line.
  int width() const;

  /// One line for each line of the text, however long.
  Lines lines(const Theme& theme) const;
  Lines lines(const std::function<Style(std::string_view name)>& resolve) const;
  Lines render(const RenderContext& context) const override;

 private:
  std::vector<Fragment> fragments_;
  bool wrap_ = true;
};

}  // namespace qorvane::tui
