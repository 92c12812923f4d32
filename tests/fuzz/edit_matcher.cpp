#include <cstdint>
#include <cstdlib>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/edit/anchor.hpp"
#include "tools/edit/document.hpp"
#include "tools/edit/matcher.hpp"

using namespace qorvane;

/// The input is a file's content, an anchor and its replacement, separated by "|".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Strings parts = split(decode_lossy({reinterpret_cast<const char*>(data), size}), "|", 2);
  if (parts.size() < 3 || parts[1].empty()) return 0;
  const std::string text = normalize_newlines(parts[0]);
  const std::string anchor = normalize_newlines(parts[1]);
  const std::string replacement = normalize_newlines(parts[2]);
  tools::edit_anchor_hint(text, tools::strip_read_line_numbers(anchor));

  const auto match = tools::locate_anchor(text, anchor);
  if (match && (!contains(text, match->text) || text.find(match->text) != text.rfind(match->text))) std::abort();

  // Whichever line end a file uses, an edit has the same effect on it and keeps to that line end.
  for (const bool all : {false, true}) {
    const tools::Edit edit{anchor, replacement, all};
    tools::Document lf(text);
    tools::Document crlf(replace_all(text, "\n", "\r\n"));
    if (!lf.apply(edit).applied() && lf.bytes() != text) std::abort();
    crlf.apply(edit);
    if (contains(text, "\n") && crlf.bytes() != replace_all(lf.bytes(), "\n", "\r\n")) std::abort();
    if (!is_valid_utf8(lf.bytes())) std::abort();
    tools::Document(parts[0]).apply({parts[1], parts[2], all});
  }
  return 0;
}
