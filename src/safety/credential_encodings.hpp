#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

/// Where a text carries bytes in a common encoding, so that what they decode to is judged as the text itself is:
/// base64 (either alphabet, across wrapped lines, from any character on), hex in either case (a run of digits as
/// `xxd -p` or `.hex()` writes it, or bytes apart as dumps write them, offsets at the start of a line left out)
/// and `od`'s default words of six octal digits. Another transformation (an archive, compression, encryption, a
/// second encoding over the first, another dump layout) is not undone.
namespace qorvane::safety {

using Spans = std::vector<std::pair<size_t, size_t>>;
/// Gets each decoded piece and gives the spans of what it finds there, in the piece's bytes.
using SpanFinder = std::function<Spans(std::string_view)>;

/// The spans of `text` whose decoded bytes hold something `find` finds: each the span of the characters that
/// encode what it found.
Spans encoded_spans(std::string_view text, const SpanFinder& find);

}  // namespace qorvane::safety
