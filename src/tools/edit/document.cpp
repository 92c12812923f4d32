/*
 * Keeps a text in two forms, the stored bytes and a copy with LF line ends. apply finds the anchor
 * in the LF copy, first exactly and then through locate_anchor, and replace carries the change
 * over to the stored bytes by walking both in step. The LF copy is then rebuilt, so that the next
 * edit starts from the result.
 */
#include "tools/edit/document.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "tools/edit/matcher.hpp"

namespace qorvane::tools {
namespace {

std::string_view usual_line_end(std::string_view bytes) {
  const size_t crlf = count_of(bytes, "\r\n");
  const size_t lf = count_of(bytes, "\n") - crlf;
  const size_t cr = count_of(bytes, "\r") - crlf;
  // Ties prefer LF, then CRLF, and a text without line breaks gets LF. Two CRLF and one LF give
  // CRLF.
  if (lf >= crlf && lf >= cr) return "\n";
  return crlf >= cr ? "\r\n" : "\r";
}

/// Takes from the front of `bytes` what makes up `length` bytes of its LF form.
std::string_view take_normalized(std::string_view& bytes, size_t length) {
  size_t end = 0;
  for (; length > 0; --length) end += bytes.substr(end).starts_with("\r\n") ? 2 : 1;
  const std::string_view taken = bytes.substr(0, end);
  bytes.remove_prefix(end);
  return taken;
}

}  // namespace

Document::Document(std::string bytes)
    : bytes_(std::move(bytes)), text_(normalize_newlines(bytes_)), line_end_(usual_line_end(bytes_)) {}

EditOutcome Document::apply(const Edit& edit) {
  using enum EditOutcome::Status;
  const std::string anchor = normalize_newlines(edit.old_string);
  // replace turns each inserted LF into the file's own ending, so a CRLF left here would become CR
  // CR LF in a CRLF file.
  const std::string replacement = line_end_ == "\n" ? edit.new_string : normalize_newlines(edit.new_string);

  if (const size_t count = count_of(text_, anchor); count > 0) {
    if (count > 1 && !edit.replace_all) return {.status = ambiguous, .count = count};
    replace(anchor, replacement);
    return {.status = applied, .count = count, .strategy = "exact"};
  }
  const auto match = locate_anchor(text_, anchor, edit.replace_all);
  if (!match) return {.status = not_found};
  replace(match->text, replacement);
  return {.status = applied, .count = 1, .strategy = match->strategy};
}

void Document::replace(std::string_view from, std::string_view to) {
  // What both texts begin and end with is context, and stays as it is stored.
  const auto head = static_cast<size_t>(std::ranges::mismatch(from, to).in1 - from.begin());
  const std::string_view old_rest = from.substr(head);
  const std::string_view new_rest = to.substr(head);
  const auto tail = static_cast<size_t>(
      std::mismatch(old_rest.rbegin(), old_rest.rend(), new_rest.rbegin(), new_rest.rend()).first - old_rest.rbegin());
  const std::string inserted = replace_all(new_rest.substr(0, new_rest.size() - tail), "\n", line_end_);

  std::string out;
  std::string_view rest = bytes_;
  // The offset in the LF form at which rest begins. Replacing "a\nb\nc" by "a\nX\nc" has head 2
  // and tail 2: two bytes are copied, one is dropped, X goes in, and done becomes 0 + 5 - 2 = 3.
  size_t done = 0;
  for (size_t at = text_.find(from); at != std::string::npos; at = text_.find(from, at + from.size())) {
    out += take_normalized(rest, at + head - done);
    take_normalized(rest, old_rest.size() - tail);
    out += inserted;
    done = at + from.size() - tail;
  }
  out += rest;
  // from may be a view into text_, so the members change only after the last search.
  bytes_ = std::move(out);
  text_ = normalize_newlines(bytes_);
}

}  // namespace qorvane::tools
