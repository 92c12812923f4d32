#pragma once

#include <string>

#include "tui/renderable.hpp"

namespace qorvane::tui {

/// Markdown with tables, task lists and strike-through, drawn in the theme's `markdown.*` styles exactly as written.
/// Any text can be drawn: it never fails.
class Markdown : public Renderable {
 public:
  explicit Markdown(std::string source) : source_(std::move(source)) {}
  Lines render(const RenderContext& context) const override;

 private:
  std::string source_;
};

}  // namespace qorvane::tui
