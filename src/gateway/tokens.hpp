#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.hpp"

/// Token estimates. No tokenizer is involved, so they do not depend on the model.
namespace qorvane::gateway {

/// The text's size in tokens, unrounded, each character weighed by its script. Weights of pieces add up.
double token_weight(std::string_view text);
/// The whole part of `token_weight`, but at least 1.
int64_t count_tokens(std::string_view text);
/// A quarter of the characters: what the ledger records for a backend that reports no counts.
int64_t estimate_tokens(std::string_view text);
/// The same, for a text of that many characters.
inline int64_t estimate_tokens(size_t chars) { return static_cast<int64_t>(chars / 4); }

}  // namespace qorvane::gateway
