/*
 * Renders small blocks by passing the context on to their content and then stacking, heading or
 * padding the lines that come back.
 */
#include "tui/widgets.hpp"

#include "tui/symbols.hpp"

namespace qorvane::tui {

Group& Group::add(Block block) {
  blocks_.push_back(std::move(block));
  return *this;
}

Lines Group::render(const RenderContext& context) const {
  Lines lines;
  for (const Block& block : blocks_) std::ranges::move(block.render(context), std::back_inserter(lines));
  return lines;
}

InlineSection::InlineSection(std::string_view markup, std::string_view title)
    : InlineSection(markup.empty() ? Block() : Block(Text::from_markup(markup)), title) {}

InlineSection::InlineSection(Block content, std::string_view title)
    : content_(std::move(content)), title_(Text::from_markup(title).over("bold accent")) {}

Lines InlineSection::render(const RenderContext& context) const {
  Lines body = content_.render(context);
  if (title_.empty()) return body;
  Lines lines = title_.render(context);
  // The gap belongs between title and content, so a title with an empty body stays without a
  // trailing blank line.
  if (!body.empty()) lines.emplace_back();
  std::ranges::move(body, std::back_inserter(lines));
  return lines;
}

Lines SurfaceRow::render(const RenderContext& context) const {
  const int width = width_ > 0 ? width_ : context.width;
  // Cropping and then padding makes the row exactly `width` cells, and the surface goes under it
  // last so that the padding is coloured too.
  Line row = pad_line(crop_line(join_lines(text_.lines(context.theme)), width), width);
  underlay(row, context.theme.resolve("surface"));
  return {row};
}

Text spinner(const Text& message, Seconds elapsed, std::string_view style) {
  return Text(symbols::spinner_frame(elapsed), style).add(" ").add(message);
}

}  // namespace qorvane::tui
