#pragma once

#include <optional>
#include <vector>

#include "base/json.hpp"
#include "workflow/chars.hpp"

/// The `[in(...), out(...)]` declarations that both workflow languages share. A parameter record is
/// the object `name`, `type`, `optional`, `default`, `source`; an io block is `{"in": [...], "out": [...]}`.
namespace qorvane::workflow {

/// Cuts at commas outside quotes and outside (), [] and {}; pieces are trimmed, empty ones dropped.
std::vector<CharsView> split_top_level(CharsView text);
/// The content of the first `<word>(...)` in the text, the word standing at a word boundary; none when
/// it is missing or its parentheses never close.
std::optional<CharsView> extract_call(CharsView text, CharsView word);
/// One declaration such as `x?: number = 3`; null when its name is empty.
Json parse_param(CharsView piece);
/// The content between the brackets of an io block.
Json parse_io_block(CharsView content);

/// The index of the quote that ends the quoted run opened at `at`, or the text's size.
size_t skip_quoted(CharsView text, size_t at);

}  // namespace qorvane::workflow
