#include "gateway/tokens.hpp"

#include <cstring>

#include "base/utf8.hpp"

namespace qorvane::gateway {
namespace {

/// In quarters of a token, for a character beyond ASCII.
int64_t quarters_of(char32_t c) {
  if (c <= 0x07FF) return 2;
  const bool whole = (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
                     (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x3040 && c <= 0x30FF);
  return whole ? 4 : 3;
}

}  // namespace

double token_weight(std::string_view text) {
  int64_t quarters = 0;
  for (size_t at = 0; at < text.size();) {
    // Most text is ASCII, a quarter a byte: eight such bytes at once.
    if (uint64_t word = 0; text.size() - at >= sizeof word) {
      std::memcpy(&word, text.data() + at, sizeof word);
      if ((word & 0x8080808080808080) == 0) {
        quarters += sizeof word;
        at += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++quarters;
      ++at;
    } else {
      quarters += quarters_of(next_char(text, at));
    }
  }
  return static_cast<double>(quarters) / 4;
}

int64_t count_tokens(std::string_view text) { return std::max<int64_t>(1, static_cast<int64_t>(token_weight(text))); }

int64_t estimate_tokens(std::string_view text) { return estimate_tokens(char_count(text)); }

}  // namespace qorvane::gateway
