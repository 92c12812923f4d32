#pragma once

#include <string>
#include <utility>

#include "tui/renderable.hpp"

namespace qorvane::tui {

/// Content inside a rounded border of the full width, with a literal title on its top edge.
class Panel : public Renderable {
 public:
  Panel(Block content, std::string title, std::string border_style)
      : content_(std::move(content)), title_(std::move(title)), border_style_(std::move(border_style)) {}
  Lines render(const RenderContext& context) const override;

 private:
  Block content_;
  std::string title_;
  std::string border_style_;
};

}  // namespace qorvane::tui
