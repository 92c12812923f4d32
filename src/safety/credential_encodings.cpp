#include "safety/credential_encodings.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace qorvane::safety {
namespace {

/// Fewer decoded bytes than this cannot hold a secret, which is at least 16 characters long.
constexpr size_t fewest_bytes = 16;
/// The fewest characters of base64 that encode that many bytes.
constexpr size_t fewest_base64 = fewest_bytes / 3 * 4 + fewest_bytes % 3 + 1;

/// Each byte's value in base64, either alphabet; -1 for none. Padding is none: it ends what it pads.
constexpr std::array<int8_t, 256> base64_values = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int c = 0; c < 26; ++c) {
    values['A' + c] = static_cast<int8_t>(c);
    values['a' + c] = static_cast<int8_t>(26 + c);
  }
  for (int c = 0; c < 10; ++c) values['0' + c] = static_cast<int8_t>(52 + c);
  values['+'] = values['-'] = 62;
  values['/'] = values['_'] = 63;
  return values;
}();

int base64_value(char c) { return base64_values[static_cast<unsigned char>(c)]; }

/// What each byte can be part of, as bits, so that a scan pays one look a byte.
enum Class : uint8_t { in_base64 = 1, hex_digit = 2, octal_digit = 4, space = 8, line_break = 16 };

constexpr std::array<uint8_t, 256> classes = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (base64_values[c] >= 0) table[c] |= in_base64;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) table[c] |= hex_digit;
    if (c >= '0' && c <= '7') table[c] |= octal_digit;
  }
  for (const char c : std::string_view(" \t\n\r")) table[static_cast<unsigned char>(c)] |= space;
  table['\n'] |= line_break;
  table['\r'] |= line_break;
  return table;
}();

unsigned class_of(char c) { return classes[static_cast<unsigned char>(c)]; }

/// The value of a character that is a hex digit.
unsigned hex_value(char c) {
  return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

/// Calls `each(begin, end)` with every longest stretch of at least `least` characters of the classes `wanted`.
/// A stretch is looked for from its far end, so that ordinary text costs about one look for every few bytes.
template <typename Each>
void stretches(std::string_view text, unsigned wanted, size_t least, Each&& each) {
  const size_t size = text.size();
  size_t known = 0;  // text[i, known) is known to be of the classes
  for (size_t i = 0; i + least <= size;) {
    size_t k = i + least;
    const size_t floor = std::max(known, i);
    while (k > floor && (class_of(text[k - 1]) & wanted)) --k;
    if (k > floor) {
      known = i + least;
      i = k;  // text[k - 1] is none of them: no stretch holds it
      continue;
    }
    size_t end = i + least;
    while (end < size && (class_of(text[end]) & wanted)) ++end;
    each(i, end);
    i = end + 1;
  }
}

/// Whether decoded bytes could hold what a finder finds: a run of 16 characters of a token (a secret is one), or
/// the start of a key block. Most of what decodes at a wrong start, or is no encoding at all, holds neither.
bool could_hold_secret(std::string_view bytes) {
  static constexpr std::array<bool, 256> token = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    for (const char c : std::string_view("+/_.~-")) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  size_t run = 0;
  for (const char c : bytes) {
    run = token[static_cast<unsigned char>(c)] ? run + 1 : 0;
    if (run >= fewest_bytes) return true;
  }
  return bytes.find("-----BEGIN ") != std::string_view::npos;
}

/// Judges one decoded stream. Byte `b` of it is encoded by the characters `first(b)` to `last(b)` of the text.
template <typename First, typename Last>
void judge(const std::string& bytes, const SpanFinder& find, First&& first, Last&& last, Spans& found) {
  if (bytes.size() < fewest_bytes || !could_hold_secret(bytes)) return;
  for (const auto& [from, to] : find(bytes)) {
    if (from < to && to <= bytes.size()) found.emplace_back(first(from), last(to - 1) + 1);
  }
}

/// Runs of base64 characters, which go on over a line break as wrapped output does.
/// Whether the base64 values `sextets` (`count` of them), decoded from `start`, hold four whole groups in a row of
/// three bytes that a token may hold: a secret of 16 such bytes spans at least four. Each byte of those is printable
/// ASCII, which fixes bits of each character: the first lies in 10..31, the second's low four bits in 2..7, the
/// third's low two bits in 0..1. Text that is no base64, or read from a wrong start, seldom has four such groups.
bool encodes_token_bytes(const std::vector<uint8_t>& sextets, size_t count, size_t start) {
  int in_a_row = 0;
  for (size_t group = start; group + 4 <= count; group += 4) {
    const uint8_t* value = sextets.data() + group;
    const bool printable =
        value[0] >= 10 && value[0] <= 31 && (value[1] & 15) >= 2 && (value[1] & 15) <= 7 && (value[2] & 3) <= 1;
    in_a_row = printable ? in_a_row + 1 : 0;
    if (in_a_row == 4) return true;
  }
  return false;
}

/// What the decoders reuse from one run to the next.
struct Scratch {
  std::vector<size_t> at;        ///< where each character of a run lies
  std::vector<uint8_t> sextets;  ///< the value of each in base64
  std::string bytes;
};

void base64_runs(std::string_view text, size_t from, size_t size, const SpanFinder& find, Spans& found,
                 Scratch& scratch) {
  auto& [at, sextets, bytes] = scratch;
  for (size_t i = from; i < size;) {
    while (i < size && !(class_of(text[i]) & in_base64)) ++i;
    const size_t begin = i;
    size_t count = 0;
    while (i < size) {
      if (class_of(text[i]) & in_base64) {
        ++count;
        ++i;
        continue;
      }
      size_t next = i;
      if (text[next] == '\r') ++next;
      if (next < size && text[next] == '\n') ++next;
      if (next == i || next >= size || !(class_of(text[next]) & in_base64)) break;
      i = next;
    }
    if (count < fewest_base64) continue;
    sextets.resize(count + 4);  // and the last group's missing characters, as zeros
    size_t n = 0;
    for (size_t k = begin; k < i; ++k) {
      if (const int value = base64_value(text[k]); value >= 0) sextets[n++] = static_cast<uint8_t>(value);
    }
    std::fill(sextets.begin() + static_cast<std::ptrdiff_t>(count), sextets.end(), uint8_t{0});
    // Where each character lies is needed only for what is found.
    at.clear();
    const auto where = [&, begin, end = i](size_t index) {
      if (at.empty()) {
        for (size_t k = begin; k < end; ++k)
          if (class_of(text[k]) & in_base64) at.push_back(k);
      }
      return at[index];
    };
    // The run may begin anywhere in the encoding: each of the four starts decodes a stream of its own, worth
    // decoding only where it holds a secret's bytes.
    for (size_t start = 0; start < 4; ++start) {
      if (!encodes_token_bytes(sextets, count, start)) continue;
      const size_t chars = count - start;
      bytes.resize(chars / 4 * 3 + (chars % 4 > 1 ? chars % 4 - 1 : 0));
      const uint8_t* values = sextets.data() + start;
      char* out = bytes.data();
      for (size_t group = 0; group < chars / 4; ++group, values += 4, out += 3) {
        const uint32_t bits =
            uint32_t{values[0]} << 18 | uint32_t{values[1]} << 12 | uint32_t{values[2]} << 6 | values[3];
        out[0] = static_cast<char>(bits >> 16);
        out[1] = static_cast<char>(bits >> 8 & 0xff);
        out[2] = static_cast<char>(bits & 0xff);
      }
      if (chars % 4 > 1) {
        const uint32_t bits = uint32_t{values[0]} << 18 | uint32_t{values[1]} << 12 | uint32_t{values[2]} << 6;
        out[0] = static_cast<char>(bits >> 16);
        if (chars % 4 == 3) out[1] = static_cast<char>(bits >> 8 & 0xff);
      }
      const auto first = [&](size_t b) { return where(start + b / 3 * 4 + b % 3); };
      const auto last = [&](size_t b) { return where(start + b / 3 * 4 + b % 3 + 1); };
      judge(bytes, find, first, last, found);
    }
  }
}

/// The words of a dump, between white space, gathered into a run of each kind.
struct DumpRuns {
  std::vector<uint8_t> nibbles;                      ///< hex: each digit's value
  std::vector<std::pair<size_t, size_t>> hex_words;  ///< and the words that hold them
  std::vector<size_t> digits;                        ///< where each digit lies, once asked
  std::vector<size_t> words;                         ///< octal: where each six-digit word begins
  std::string bytes;
};

/// Hex digits, in one long run or in bytes and groups apart, from either digit on.
void judge_hex(DumpRuns& runs, const SpanFinder& find, Spans& found) {
  const std::vector<uint8_t>& nibbles = runs.nibbles;
  const auto where = [&](size_t index) {
    if (runs.digits.empty()) {
      for (const auto& [begin, end] : runs.hex_words)
        for (size_t k = begin; k < end; ++k) runs.digits.push_back(k);
    }
    return runs.digits[index];
  };
  if (nibbles.size() >= fewest_bytes * 2) {
    for (size_t start = 0; start < 2; ++start) {
      runs.bytes.resize((nibbles.size() - start) / 2);
      for (size_t b = 0; b < runs.bytes.size(); ++b)
        runs.bytes[b] = static_cast<char>(nibbles[start + 2 * b] << 4 | nibbles[start + 2 * b + 1]);
      judge(
          runs.bytes, find, [&](size_t b) { return where(start + 2 * b); },
          [&](size_t b) { return where(start + 2 * b + 1); }, found);
    }
  }
  runs.nibbles.clear();
  runs.hex_words.clear();
  runs.digits.clear();
}

/// `od`'s default: words of two bytes, the first one low, as six octal digits.
void judge_octal(std::string_view text, DumpRuns& runs, const SpanFinder& find, Spans& found) {
  const std::vector<size_t>& at = runs.words;
  if (at.size() * 2 >= fewest_bytes) {
    runs.bytes.clear();
    for (const size_t word : at) {
      unsigned value = 0;
      for (size_t k = 0; k < 6; ++k) value = value * 8 + static_cast<unsigned>(text[word + k] - '0');
      runs.bytes.push_back(static_cast<char>(value & 0xff));
      runs.bytes.push_back(static_cast<char>(value >> 8));
    }
    judge(runs.bytes, find, [&](size_t b) { return at[b / 2]; }, [&](size_t b) { return at[b / 2] + 5; }, found);
  }
  runs.words.clear();
}

void dump_runs(std::string_view text, size_t from, size_t size, const SpanFinder& find, Spans& found, DumpRuns& runs) {
  for (size_t i = from; i < size;) {
    if (class_of(text[i]) & space) {
      ++i;
      continue;
    }
    unsigned all = hex_digit | octal_digit;
    size_t end = i;
    for (unsigned each = 0; end < size && !((each = class_of(text[end])) & space); ++end) all &= each;
    const size_t length = end - i;
    // A short odd word of hex digits is a dump's offset, left out; another word ends the run.
    if (!(all & hex_digit)) {
      judge_hex(runs, find, found);
    } else if (length % 2 == 0 || length > 8) {
      runs.hex_words.emplace_back(i, end);
      for (size_t k = i; k < end; ++k) runs.nibbles.push_back(static_cast<uint8_t>(hex_value(text[k])));
    }
    // Seven octal digits are od's offset at the start of a line, left out too.
    const bool octal = (all & octal_digit) != 0;
    if (octal && length == 6 && text[i] <= '1') {
      runs.words.push_back(i);
    } else if (!(octal && length == 7)) {
      judge_octal(text, runs, find, found);
    }
    i = end;
  }
  judge_hex(runs, find, found);
  judge_octal(text, runs, find, found);
}

}  // namespace

Spans encoded_spans(std::string_view text, const SpanFinder& find) {
  Spans found;
  Scratch scratch;
  stretches(text, in_base64 | line_break, fewest_base64,
            [&](size_t from, size_t to) { base64_runs(text, from, to, find, found, scratch); });
  DumpRuns runs;
  stretches(text, hex_digit | space, fewest_bytes * 2,
            [&](size_t from, size_t to) { dump_runs(text, from, to, find, found, runs); });
  return found;
}

}  // namespace qorvane::safety
