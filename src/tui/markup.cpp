/*
 * Parses bracketed markup into styled text and builds markup that shows foreign text literally.
 * The parser keeps a stack of open tags and one combined style, which goes with each run of
 * literal text it adds. escape is the inverse of the backslash rule in parse, so the two must
 * change together; styled and the formatter for markup arguments rest on it.
 */
#include "tui/markup.hpp"

#include "base/text.hpp"

namespace qorvane::tui {
namespace {

/// Each open tag lengthens the style of all that follows, so their number is bounded.
constexpr size_t max_open_tags = 64;
/// Changes nothing; it only ends a run of backslashes.
constexpr std::string_view empty_tags = "[not conceal][/]";

struct Tag {
  std::string name;
  std::string style;
};

std::optional<Tag> parse_tag(std::string_view content) {
  if (content.starts_with("link=") && content.size() > 5 && !contains(content, "\n")) {
    // Style::parse splits at spaces and gives a link one word, so a space in the URL has to be
    // encoded. The plain name lets [/link] close it without the URL.
    return Tag{"link", "link " + replace_all(content.substr(5), " ", "%20")};
  }
  // "[none]", "[default]" and "[link text]" are far likelier to be prose than styles.
  if (is_one_of(content, {"none", "default"}) || content.starts_with("link ")) return std::nullopt;
  if (content.starts_with(' ') || contains(content, "\n") || !is_style(content)) return std::nullopt;
  std::string name = collapse_spaces(content);
  return Tag{name, name};
}

class MarkupParser {
 public:
  std::optional<Text> parse(std::string_view markup) {
    for (size_t bracket = 0; (bracket = markup.find('[')) != markup.npos;) {
      const std::string_view before = markup.substr(0, bracket);
      // Of the backslashes right before a bracket, half are shown, and an odd one left over makes
      // the bracket literal: three before [ show one backslash and a plain bracket, two show one
      // and may start a tag.
      const size_t backslashes = bracket - (before.find_last_not_of('\\') + 1);
      add(before.substr(0, bracket - backslashes + backslashes / 2));
      markup.remove_prefix(bracket + 1);

      const size_t end = markup.find_first_of("[]");
      if (backslashes % 2 == 0 && end != markup.npos && markup[end] == ']' && take_tag(markup.substr(0, end))) {
        markup.remove_prefix(end + 1);
      } else {
        add("[");
      }
      if (unbalanced_) return std::nullopt;
    }
    add(markup);
    return std::move(text_);
  }

 private:
  void add(std::string_view literal) { text_.add(literal, style_); }

  bool take_tag(std::string_view content) {
    if (content.starts_with('/')) {
      if (!close(content.substr(1))) return false;
    } else {
      auto tag = parse_tag(content);
      if (!tag || open_.size() >= max_open_tags) return false;
      open_.push_back(std::move(*tag));
    }
    style_.clear();
    // Rebuilt from the whole stack because close may take a tag out of the middle.
    for (const Tag& tag : open_) style_ = layer(style_, tag.style);
    return true;
  }

  bool close(std::string_view content) {
    if (!content.empty() && content != "link" && !parse_tag(content)) return false;
    const std::string name = collapse_spaces(content);
    // Finds the innermost tag of that name, or the innermost of all for [/]. Tags opened after it
    // stay open.
    const auto found =
        std::find_if(open_.rbegin(), open_.rend(), [&](const Tag& tag) { return name.empty() || tag.name == name; });
    if (found == open_.rend()) {
      unbalanced_ = true;
    } else {
      open_.erase(std::next(found).base());
    }
    return true;
  }

  Text text_;
  std::vector<Tag> open_;
  std::string style_;
  bool unbalanced_ = false;
};

}  // namespace

std::optional<Text> parse_markup(std::string_view markup) { return MarkupParser().parse(markup); }

std::string escape(std::string_view text) {
  std::string out;
  size_t backslashes = 0;
  for (const char c : text) {
    // With n backslashes already written, n + 1 more make 2n + 1, which parse halves to n and a
    // literal bracket: \[ becomes \\\[.
    if (c == '[') out.append(backslashes + 1, '\\');
    backslashes = c == '\\' ? backslashes + 1 : 0;
    out += c;
  }
  // Final backslashes would otherwise escape a tag that the caller appends.
  if (backslashes > 0) out.append(backslashes, '\\').append(empty_tags);
  return out;
}

std::string strip_markup(std::string_view markup) {
  return contains(markup, "[") ? Text::from_markup(markup).plain() : std::string(markup);
}

std::string styled(std::string_view text, std::string_view style) {
  return style.empty() ? escape(text) : fmt::format("[{}]{}[/]", style, escape(text));
}

}  // namespace qorvane::tui

fmt::appender fmt::formatter<qorvane::tui::detail::Literal>::format(const qorvane::tui::detail::Literal& literal,
                                                                    fmt::format_context& context) const {
  // The inner context shares the arguments, so that a width passed as an argument still resolves.
  // With {:4}, [a is padded to four columns and then gains a backslash.
  fmt::memory_buffer padded;
  fmt::format_context inner(fmt::appender(padded), context.args());
  fmt::formatter<fmt::string_view>::format(literal.text, inner);
  return fmt::format_to(context.out(), "{}", qorvane::tui::escape({padded.data(), padded.size()}));
}
