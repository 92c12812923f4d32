#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "tui/text.hpp"

/// Small renderables.
namespace qorvane::tui {

/// Renderables, one below the other.
class Group : public Renderable {
 public:
  Group(std::vector<Block> blocks = {}) : blocks_(std::move(blocks)) {}
  Group& add(Block block);
  Lines render(const RenderContext& context) const override;

 private:
  std::vector<Block> blocks_;
};

/// The borderless stand-in for a panel: a title (markup) in "bold accent", an empty line, the content.
class InlineSection : public Renderable {
 public:
  explicit InlineSection(std::string_view markup, std::string_view title = "");
  explicit InlineSection(Block content, std::string_view title = "");
  Lines render(const RenderContext& context) const override;

 private:
  Block content_;
  Text title_;
};

/// One line, padded or cut to `width` (0: the full width), on the `surface` background.
class SurfaceRow : public Renderable {
 public:
  explicit SurfaceRow(Text text, int width = 0) : text_(std::move(text)), width_(width) {}
  Lines render(const RenderContext& context) const override;

 private:
  Text text_;
  int width_;
};

/// The spinner's frame after `elapsed`, a blank and the message.
Text spinner(const Text& message, Seconds elapsed, std::string_view style = "accent");

}  // namespace qorvane::tui
