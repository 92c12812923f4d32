/*
 * Decodes, checks, slices and measures UTF-8 text by byte offset. read_sequence alone judges
 * multi-byte sequences; decoding, counting and slicing by character advance by the length it
 * returns, so a malformed stretch is one character to each of them. skip_ascii passes over plain
 * runs before that slower path. The grapheme and width functions sit on top, adding utf8proc's
 * tables to next_char. Apart from Utf8Decoder, which carries a cut character from one chunk to the
 * next, nothing here keeps state between calls.
 */
#include "base/utf8.hpp"

#include <utf8proc.h>

#include <cstdlib>

namespace qorvane {
namespace {

constexpr std::string_view replacement_bytes = "\xEF\xBF\xBD";

struct Sequence {
  char32_t value;
  size_t length;  ///< of the character, or of the longest valid start of one
  enum { whole, invalid, unfinished } state;
};

// Needs at to lie inside the text. E2 82 AC, for example, has length 3, so the lead is masked with
// 0xFF >> 4 to 2, and the two steps of six bits give 0x82 and then 0x20AC.
Sequence read_sequence(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, Sequence::whole};
  if (lead < 0xC2 || lead > 0xF4) return {replacement_char, 1, Sequence::invalid};
  const size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // The second byte's range excludes overlong forms, surrogates and values past U+10FFFF.
  unsigned low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  char32_t value = lead & (0xFFU >> (length + 1));
  // Only the second byte has a narrowed range, so it is widened again after the first pass. ED A0
  // 80, a surrogate, fails at i = 1 with length 1, and its other two bytes are then stray ones.
  for (size_t i = 1; i < length; ++i, low = 0x80, high = 0xBF) {
    if (at + i >= text.size()) return {replacement_char, i, Sequence::unfinished};
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if (byte < low || byte > high) return {replacement_char, i, Sequence::invalid};
    value = value << 6 | (byte & 0x3F);
  }
  return {value, length, Sequence::whole};
}

/// The end of the run of ASCII that starts at `at`.
size_t skip_ascii(std::string_view text, size_t at) {
  const char* data = text.data();
  const size_t size = text.size();
  for (uint64_t word = 0; at + 8 <= size; at += 8) {
    std::memcpy(&word, data + at, 8);
    if (word & 0x8080808080808080) break;
  }
  while (at < size && static_cast<unsigned char>(data[at]) < 0x80) ++at;
  return at;
}

utf8proc_category_t category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

int cluster_width(std::string_view cluster) {
  size_t at = 0;
  const char32_t first = next_char(cluster, at);
  int width = cell_width(first);
  const bool flag = first >= 0x1F1E6 && first <= 0x1F1FF;
  while (at < cluster.size()) {
    const char32_t c = next_char(cluster, at);
    const bool emoji_form = c == 0xFE0F && width > 0;
    // A maximum, not a sum: marks and joined parts share the cells of the base. A pair of regional
    // indicators, or a visible base followed by U+FE0F, takes 2.
    width = flag || emoji_form ? 2 : std::max(width, cell_width(c));
  }
  return width;
}

}  // namespace

char32_t next_char(std::string_view text, size_t& at) {
  const Sequence sequence = read_sequence(text, at);
  at += sequence.length;
  return sequence.value;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates would otherwise be encoded into three bytes that read_sequence refuses, so the
  // output stays valid for whatever value comes in.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacement_char;
  utf8proc_uint8_t bytes[4];
  const auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

std::u32string to_utf32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) out += next_char(text, at);
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

bool is_ascii(std::string_view text) { return skip_ascii(text, 0) == text.size(); }

bool is_valid_utf8(std::string_view bytes) {
  for (size_t at = 0; (at = skip_ascii(bytes, at)) < bytes.size();) {
    const Sequence sequence = read_sequence(bytes, at);
    if (sequence.state != Sequence::whole) return false;
    at += sequence.length;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  size_t copied = 0;
  for (size_t at = 0; (at = skip_ascii(bytes, at)) < bytes.size();) {
    const Sequence sequence = read_sequence(bytes, at);
    if (sequence.state != Sequence::whole) {
      // copied is where the bytes not yet in out begin, so good stretches are copied whole. For 61
      // FF 62 this appends 61 and U+FFFD, copied becomes 2, and the tail adds 62.
      out.append(bytes.substr(copied, at - copied)).append(replacement_bytes);
      copied = at + sequence.length;
    }
    at += sequence.length;
  }
  out.append(bytes.substr(copied));
  return out;
}

std::string Utf8Decoder::feed(std::string_view bytes) {
  std::string joined;
  if (!pending_.empty()) bytes = joined = std::exchange(pending_, {}).append(bytes);
  // An unfinished character has at most 3 of its 4 bytes, so looking back 3 is enough. After E2 82
  // the search meets a stray byte, then E2 unfinished, and holds both back until AC arrives.
  for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const size_t at = bytes.size() - back;
    if (read_sequence(bytes, at).state == Sequence::unfinished) {
      pending_ = bytes.substr(at);
      return decode_lossy(bytes.substr(0, at));
    }
  }
  return decode_lossy(bytes);
}

// What is held back is one unfinished start, so it becomes a single U+FFFD; the decoder is then
// empty and can be used again.
std::string Utf8Decoder::finish() { return decode_lossy(std::exchange(pending_, {})); }

size_t char_count(std::string_view text) {
  size_t count = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = skip_ascii(text, at);
    count += end - at;
    at = end;
    if (at == text.size()) break;
    at += read_sequence(text, at).length;
    ++count;
  }
  return count;
}

size_t byte_offset(std::string_view text, size_t index) {
  if (index >= text.size()) return text.size();
  size_t at = 0;
  while (index > 0 && at < text.size()) {
    // The window of index bytes keeps the run from passing the wanted character. In 61 62 E2 82 AC
    // 63 with index 3, the run takes 2 bytes, the euro sign takes 3, and the result is 5.
    const size_t run = skip_ascii(text.substr(at, index), 0);
    at += run > 0 ? run : read_sequence(text, at).length;
    index -= std::max<size_t>(run, 1);
  }
  return at;
}

std::string first_chars(std::string_view text, size_t count) {
  return std::string(text.substr(0, byte_offset(text, count)));
}

std::string tail_bytes(std::string_view text, size_t count) {
  if (text.size() <= count) return std::string(text);
  size_t start = text.size() - count;
  while (start < text.size() && is_continuation(text[start])) ++start;
  return std::string(text.substr(start));
}

std::string last_chars(std::string_view text, size_t count) {
  size_t at = text.size();
  for (; count > 0 && at > 0; --count) {
    // The nearest lead byte starts the character only if its sequence ends here; else the last byte is a stray one.
    size_t start = at - 1;
    while (start > 0 && at - start < 4 && is_continuation(text[start])) --start;
    // For 61 80 the walk back stops at 61, whose length 1 is not the 2 bytes covered, so only the
    // stray 80 is taken.
    at = read_sequence(text, start).length == at - start ? start : at - 1;
  }
  return std::string(text.substr(at));
}

std::string slice_chars(std::string_view text, size_t from, size_t to) {
  return to <= from ? std::string() : first_chars(text.substr(byte_offset(text, from)), to - from);
}

std::string ellipsize(std::string_view text, size_t limit, std::string_view mark) {
  if (byte_offset(text, limit) == text.size()) return std::string(text);
  const size_t mark_length = char_count(mark);
  return limit < mark_length ? first_chars(mark, limit) : first_chars(text, limit - mark_length).append(mark);
}

std::string clip(std::string_view text, size_t keep, std::string_view mark) {
  std::string head = first_chars(text, keep);
  if (head.size() < text.size()) head += mark;
  return head;
}

bool is_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
  return c == 0x85 || (category(c) >= UTF8PROC_CATEGORY_ZS && category(c) <= UTF8PROC_CATEGORY_ZP);
}

// ASCII is answered without the tables: it is most of what these see, and its letters and digits are plain.
bool is_letter(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return category(c) >= UTF8PROC_CATEGORY_LU && category(c) <= UTF8PROC_CATEGORY_LO;
}

bool is_alnum(char32_t c) {
  if (c < 0x80) return is_letter(c) || (c >= '0' && c <= '9');
  return is_letter(c) || (category(c) >= UTF8PROC_CATEGORY_ND && category(c) <= UTF8PROC_CATEGORY_NO);
}

bool is_upper(char32_t c) { return c < 0x80 ? c >= 'A' && c <= 'Z' : category(c) == UTF8PROC_CATEGORY_LU; }

size_t next_grapheme(std::string_view text, size_t at) {
  if (at >= text.size()) return text.size();
  char32_t previous = next_char(text, at);
  // utf8proc keeps in here what earlier pairs showed, such as how regional indicators pair up, so
  // one variable must serve the whole cluster and start at 0.
  utf8proc_int32_t state = 0;
  while (at < text.size()) {
    size_t after = at;
    const char32_t c = next_char(text, after);
    // Two ASCII characters part without asking the library, CR LF included.
    if (previous < 0x80 && c < 0x80) break;
    if (utf8proc_grapheme_break_stateful(static_cast<int32_t>(previous), static_cast<int32_t>(c), &state)) break;
    previous = c;
    at = after;
  }
  return at;
}

size_t previous_grapheme(std::string_view text, size_t at) {
  at = std::min(at, text.size());
  if (at == 0) return 0;
  // Clusters can only be told going forwards, so start from the nearest ASCII character.
  size_t start = at - 1;
  while (start > 0 && static_cast<unsigned char>(text[start]) >= 0x80) --start;
  // Stops at the first cluster that reaches or passes at, so an offset inside a cluster gives that
  // cluster's start.
  for (size_t end = 0; (end = next_grapheme(text, start)) < at;) start = end;
  return start;
}

int cell_width(char32_t c) {
  if (c < 0x7F) return c >= 0x20 ? 1 : 0;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
}

int cell_width(std::string_view text) {
  if (is_ascii(text))
    return static_cast<int>(std::count_if(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; }));
  int width = 0;
  for (size_t at = 0, end = 0; at < text.size(); at = end) {
    end = next_grapheme(text, at);
    width += cluster_width(text.substr(at, end - at));
  }
  return width;
}

std::string first_cells(std::string_view text, int cells) {
  size_t at = 0;
  for (size_t end = 0; at < text.size(); at = end) {
    end = next_grapheme(text, at);
    cells -= cluster_width(text.substr(at, end - at));
    // at still marks the start of the cluster that did not fit: in 2 cells, a letter followed by a
    // wide character gives the letter alone.
    if (cells < 0) break;
  }
  return std::string(text.substr(0, at));
}

std::string pad_cells(std::string_view text, int cells) {
  // Without the maximum, text wider than cells would turn a negative count into a huge size_t.
  return std::string(text).append(static_cast<size_t>(std::max(0, cells - cell_width(text))), ' ');
}

}  // namespace qorvane
