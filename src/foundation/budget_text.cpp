// The operations of budget_fit.hpp on text alone: finding its blocks, and cutting it.

#include "base/utf8.hpp"
#include "foundation/budget_fit.hpp"

namespace qorvane::foundation::budget {
namespace {

/// The length of the opening tag of `name` at the start of `text`; 0 when there is none.
size_t opening_tag_length(std::string_view text, std::string_view name) {
  if (!text.starts_with('<') || !text.substr(1).starts_with(name)) return 0;
  const size_t after = name.size() + 1;
  if (after >= text.size() || (text[after] != '>' && !is_space(static_cast<unsigned char>(text[after])))) return 0;
  const size_t end = text.find_first_of("<>", after);
  return end != text.npos && text[end] == '>' ? end + 1 : 0;
}

/// The element of `child` that `text` starts with, if it is closed.
std::optional<Segment> element_at(std::string_view text, const Node& child) {
  const size_t body = child.hidden ? 0 : opening_tag_length(text, child.name);
  if (body == 0) return std::nullopt;
  const std::string close = "</" + child.name + ">";
  int depth = 1;
  for (size_t at = text.find('<', body); at != text.npos; at = text.find('<', at + 1)) {
    if (opening_tag_length(text.substr(at), child.name) > 0) ++depth;
    if (!text.substr(at).starts_with(close) || --depth > 0) continue;
    return Segment{.text = text.substr(0, at + close.size()),
                   .node = &child,
                   .open_tag = text.substr(0, body),
                   .inner = text.substr(body, at - body),
                   .close_tag = text.substr(at, close.size())};
  }
  return std::nullopt;
}

/// The largest n up to `most` that fits, given that 0 does and that fitting only gets harder.
size_t largest_fitting(size_t most, const std::function<bool(size_t)>& fits) {
  size_t low = 0;
  while (low < most) {
    const size_t middle = low + (most - low + 1) / 2;
    if (fits(middle)) {
      low = middle;
    } else {
      most = middle - 1;
    }
  }
  return low;
}

/// As many whole lines from one end as fit in `room`, and what fits of the next.
std::string_view keep_end(std::string_view text, Tokens room, bool tail, const Counter& count) {
  auto lines = line_views(text, true);
  if (tail) std::ranges::reverse(lines);
  std::vector<size_t> sizes{0};
  for (const auto line : lines) sizes.push_back(sizes.back() + line.size());
  const auto end_of = [&](size_t bytes) { return tail ? text.substr(text.size() - bytes) : text.substr(0, bytes); };

  const size_t whole = largest_fitting(lines.size(), [&](size_t n) { return count(end_of(sizes[n])) <= room; });
  if (whole == lines.size()) return text;
  const Tokens left = room - count(end_of(sizes[whole]));
  const auto part = [&](size_t n) { return tail ? last_chars(lines[whole], n) : first_chars(lines[whole], n); };
  const size_t chars = largest_fitting(char_count(lines[whole]), [&](size_t n) { return count(part(n)) <= left; });
  return end_of(sizes[whole] + part(chars).size());
}

}  // namespace

std::vector<Segment> split(std::string_view text, const Node& node) {
  std::vector<Segment> segments;
  size_t plain = 0;
  for (size_t at = text.find('<'); at != text.npos; at = text.find('<', std::max(at + 1, plain))) {
    for (const Node& child : node.children) {
      const auto element = element_at(text.substr(at), child);
      if (!element) continue;
      if (at > plain) segments.push_back({.text = text.substr(plain, at - plain)});
      segments.push_back(*element);
      plain = at + element->text.size();
      break;
    }
  }
  if (plain < text.size()) segments.push_back({.text = text.substr(plain)});
  return segments;
}

std::string fit_text(std::string_view text, Tokens budget, Shrink shrink, const Counter& count,
                     std::string_view label) {
  if (shrink == Shrink::none || count(text) <= budget) return std::string(text);
  if (shrink == Shrink::drop || budget <= 0) return "";
  const std::string note =
      fmt::format("\n[… {} compressed to fit its budget; full text: .qorvane/budget/]\n", or_default(label, "block"));
  const bool tail = shrink == Shrink::tail;
  // Token counts do not add up: the cut text and the note can count for more together than apart. The room is
  // narrowed by what the whole came to over, until it fits; each try is a pure function of the text, so the cut
  // stays the same from one request to the next.
  for (Tokens room = std::max<Tokens>(0, budget - count(note));;) {
    const std::string_view kept = keep_end(text, room, tail, count);
    std::string fitted = tail ? note.substr(1) + std::string(kept) : trim_right(kept, "\n") + note;
    const Tokens over = count(fitted) - budget;
    if (over <= 0) return fitted;
    if (room == 0) return "";  // not even the note fits
    room = std::max<Tokens>(0, room - over);
  }
}

}  // namespace qorvane::foundation::budget
