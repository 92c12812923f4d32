#pragma once

#include <string>
#include <string_view>

/// A "char" is a code point, a "cell" is a display column. A stray byte counts as one U+FFFD.
namespace qorvane {

inline constexpr char32_t replacement_char = 0xFFFD;

/// Decodes the character at byte `at` and moves `at` past it. Needs `at < text.size()`.
char32_t next_char(std::string_view text, size_t& at);
void append_utf8(std::string& out, char32_t c);
std::u32string to_utf32(std::string_view text);
std::string to_utf8(std::u32string_view text);

/// Whether the byte is any but the first of a character.
inline bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
bool is_ascii(std::string_view text);
bool is_valid_utf8(std::string_view bytes);
/// The bytes as valid UTF-8, each bad sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

/// Lossy decoding of a stream whose chunks may end inside a character.
class Utf8Decoder {
 public:
  std::string feed(std::string_view bytes);
  /// What is still held back, at the end of the stream.
  std::string finish();

 private:
  std::string pending_;
};

size_t char_count(std::string_view text);
/// The byte at which character `index` starts; the size when the text is shorter.
size_t byte_offset(std::string_view text, size_t index);
std::string first_chars(std::string_view text, size_t count);
std::string last_chars(std::string_view text, size_t count);
/// At most the last `count` bytes, without a character cut at the start.
std::string tail_bytes(std::string_view text, size_t count);
/// Characters `from` up to, but not including, `to`.
std::string slice_chars(std::string_view text, size_t from, size_t to = std::string_view::npos);
/// At most `limit` characters, of which the last are `mark` when the text was cut.
std::string ellipsize(std::string_view text, size_t limit, std::string_view mark = "…");
/// The first `keep` characters, followed by `mark` when the text was longer.
std::string clip(std::string_view text, size_t keep, std::string_view mark);

bool is_space(char32_t c);
bool is_letter(char32_t c);
bool is_alnum(char32_t c);
bool is_upper(char32_t c);

/// The byte after the grapheme cluster that starts at `at`.
size_t next_grapheme(std::string_view text, size_t at);
/// The start of the grapheme cluster that ends at `at`.
size_t previous_grapheme(std::string_view text, size_t at);
/// 0 for controls and combining marks, 2 for wide characters, else 1.
int cell_width(char32_t c);
/// The cells a terminal gives the text, cluster by cluster.
int cell_width(std::string_view text);
/// The longest run of whole clusters from the start that fits in `cells`.
std::string first_cells(std::string_view text, int cells);
/// Padded with blanks on the right to at least `cells`.
std::string pad_cells(std::string_view text, int cells);

}  // namespace qorvane
