/*
 * Builds styled text from literal strings, markup or program output, and turns it into lines. A
 * text is a list of fragments that carry style names; these become real styles only when lines are
 * made, so one text can be drawn under different themes. Content is stored as given by `add` and
 * sanitized when measured or split into lines. `render` then cuts or wraps what `lines` returns.
 */
#include "tui/text.hpp"

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "tui/fit.hpp"
#include "tui/markup.hpp"

namespace qorvane::tui {
namespace {

constexpr int tab_size = 8;

/// Follows the "select graphic rendition" sequences of a program's output.
class AnsiPen {
 public:
  void apply(std::string_view parameters) {
    std::vector<int64_t> codes;
    // A parameter that does not parse counts as 0, which resets the pen.
    for (const std::string& part : split(parameters, ";")) codes.push_back(parse_int(part).value_or(0));
    for (size_t i = 0; i < codes.size(); ++i) {
      if (codes[i] == 38 || codes[i] == 48) {
        std::string& color = codes[i] == 38 ? foreground_ : background_;
        // Moves `i` past the colour's own parameters. In "38;5;196;1" the 5 and 196 are consumed
        // here and the loop goes on with 1, bold; otherwise the 5 would be read as blink.
        color = extended_color(codes, i);
      } else {
        apply_code(codes[i]);
      }
    }
  }

  // After "1;31;44" this gives "bold color(1) on color(4)". The set orders the attributes, so the
  // same state gives the same string and `Text::add` can merge the runs.
  std::string style() const {
    return join_present({join(attributes_, " "), foreground_, background_.empty() ? "" : "on " + background_}, " ");
  }

 private:
  static std::string extended_color(const std::vector<int64_t>& codes, size_t& i) {
    // Parameters missing at the end read as 0, and large ones are clamped: "38;5;300" becomes
    // color(255).
    const auto next = [&] { return ++i < codes.size() ? std::clamp<int64_t>(codes[i], 0, 255) : 0; };
    if (next() == 5) return fmt::format("color({})", next());
    // The braces guarantee evaluation from left to right; as arguments of a call the channels
    // could be read in another order.
    const std::array channels{next(), next(), next()};
    return fmt::format("rgb({},{},{})", channels[0], channels[1], channels[2]);
  }

  void apply_code(int64_t code) {
    constexpr std::array<std::string_view, 10> names = {"",      "bold",  "dim",     "italic",  "underline",
                                                        "blink", "blink", "reverse", "conceal", "strike"};
    // The tens choose the kind and the last digit the attribute or colour: 4 turns underline on
    // and 24 turns it off.
    const int64_t group = code / 10;
    const int64_t digit = code % 10;
    if (code == 0) {
      *this = {};
    } else if (group == 0) {
      attributes_.insert(names[digit]);
    } else if (group == 2) {
      attributes_.erase(names[digit]);
      // 22 ends both bold and dim; the line above has removed dim only.
      if (code == 22) attributes_.erase("bold");
    } else if (group == 3 || group == 4 || group == 9 || group == 10) {
      // Groups 3 and 9 are the foreground, 4 and 10 the background. 91 gives color(9), since the
      // bright groups add 8; 39 and 49 have a digit above 7 and return to no colour.
      std::string& color = group % 3 == 0 ? foreground_ : background_;
      color = digit > 7 ? "" : fmt::format("color({})", digit + (group > 4 ? 8 : 0));
    }
  }

  std::set<std::string_view> attributes_;
  std::string foreground_;
  std::string background_;
};

}  // namespace

Text Text::from_markup(std::string_view markup, std::string_view style) {
  auto parsed = parse_markup(markup);
  if (!parsed) return Text(markup, style);
  parsed->under(style);
  return std::move(*parsed);
}

Text Text::from_ansi(std::string_view output) {
  static const Regex rendition(R"(\x1b\[([0-9;]*)m)");
  const std::string valid = decode_lossy(output);
  // The matches are views into `valid`, which has to live until the loop is done.
  const std::string_view source = valid;
  Text text;
  AnsiPen pen;
  size_t at = 0;
  for (const auto& match : rendition.find_all(source)) {
    // Text before a sequence takes the style in force until then, so it is added before the pen
    // changes.
    text.add(sanitize(source.substr(at, match.start() - at)), pen.style());
    pen.apply(match.view(1));
    at = match.end();
  }
  text.add(sanitize(source.substr(at)), pen.style());
  return text;
}

Text& Text::add(std::string_view text, std::string_view style) {
  // No empty fragment is ever stored, which lets `empty` look at the list alone.
  if (text.empty()) return *this;
  if (!fragments_.empty() && fragments_.back().style == style) {
    fragments_.back().text += text;
  } else {
    fragments_.push_back({std::string(text), std::string(style)});
  }
  return *this;
}

Text& Text::add(const Text& more) {
  for (const Fragment& fragment : more.fragments_) add(fragment.text, fragment.style);
  return *this;
}

Text& Text::under(std::string_view style) {
  for (Fragment& fragment : fragments_) fragment.style = layer(style, fragment.style);
  return *this;
}

Text& Text::over(std::string_view style) {
  for (Fragment& fragment : fragments_) fragment.style = layer(fragment.style, style);
  return *this;
}

Text& Text::no_wrap() {
  wrap_ = false;
  return *this;
}

std::string Text::plain() const {
  std::string text;
  for (const Fragment& fragment : fragments_) text += fragment.text;
  return text;
}

int Text::width() const { return cell_width(sanitize(plain())); }

Lines Text::lines(const Theme& theme) const {
  return lines([&](std::string_view name) { return theme.resolve(name); });
}

Lines Text::lines(const std::function<Style(std::string_view name)>& resolve) const {
  // Starts with one line, so empty text gives one empty line and a final newline adds another.
  Lines lines(1);
  // Carried across fragments, so that a change of style does not shift the tab stops.
  int column = 0;
  for (const Fragment& fragment : fragments_) {
    const Style style = resolve(fragment.style);
    const std::string clean = sanitize(fragment.text);
    for (size_t at = 0; at < clean.size();) {
      // At the end `stop` is the size, where a std::string reads as a null character, so neither
      // test below matches.
      const size_t stop = std::min(clean.find_first_of("\n\t", at), clean.size());
      std::string run = clean.substr(at, stop - at);
      column += cell_width(run);
      if (clean[stop] == '\t') {
        run.append(tab_size - column % tab_size, ' ');
        // The run now ends on a tab stop, and only the remainder by 8 matters. "ab\tc" has 2 cells
        // before the tab, gets 6 blanks and counts from 0 again.
        column = 0;
      }
      if (!run.empty()) lines.back().push_back({style, std::move(run)});
      if (clean[stop] == '\n') {
        lines.emplace_back();
        column = 0;
      }
      at = stop + 1;
    }
  }
  return lines;
}

Lines Text::render(const RenderContext& context) const {
  Lines fitted;
  for (Line& line : lines(context.theme)) {
    // Tested first: text marked `no_wrap` is cut to the width even where the context does not
    // wrap.
    if (!wrap_) {
      fitted.push_back(crop_line(std::move(line), context.width, "…"));
    } else if (!context.wrap) {
      fitted.push_back(std::move(line));
    } else {
      std::ranges::move(wrap_line(line, context.width), std::back_inserter(fitted));
    }
  }
  return fitted;
}

}  // namespace qorvane::tui
