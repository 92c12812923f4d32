#pragma once

#include <concepts>
#include <memory>

#include "tui/line.hpp"
#include "tui/theme.hpp"

namespace qorvane::tui {

struct RenderContext {
  const Theme& theme;
  int width = 80;
  /// Off where the reader is a program: running text then keeps its own line ends.
  bool wrap = true;

  RenderContext with_width(int cells) const { return {theme, cells < 1 ? 1 : cells, wrap}; }
};

/// Anything that the console can print.
class Renderable {
 public:
  virtual ~Renderable() = default;
  virtual Lines render(const RenderContext& context) const = 0;
};

/// Holds a copy of any renderable, or nothing.
class Block : public Renderable {
 public:
  Block() = default;
  template <std::derived_from<Renderable> Content>
    requires(!std::same_as<Content, Block>)
  Block(Content content) : content_(std::make_shared<const Content>(std::move(content))) {}

  Lines render(const RenderContext& context) const override { return content_ ? content_->render(context) : Lines{}; }

 private:
  std::shared_ptr<const Renderable> content_;
};

}  // namespace qorvane::tui
