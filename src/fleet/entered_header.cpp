/*
 * Builds the escape sequences that hold a header on row 1 and shifts a program's output so that
 * its row 1 lands on screen row 2. Output enters through feed, which collects an escape sequence
 * across pieces and passes it to rewrite once complete; plain bytes go straight through. Reports
 * typed back by the terminal take the reverse path through translate_input. The methods return
 * strings and write nothing themselves, so the caller has to send them in order.
 */
#include "fleet/entered_header.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane::fleet {
namespace {

// Bounds what feed holds back: a sequence that grows past 64 bytes without a final byte is let
// through unchanged.
constexpr size_t longest_sequence = 64;
constexpr std::string_view save_cursor = "\0337";
constexpr std::string_view restore_cursor = "\0338";
constexpr std::string_view full_reset = "\033c";

/// A control sequence: ESC [, an optional private marker, numbers, intermediates, a final byte.
struct ControlSequence {
  char marker = 0;
  std::vector<std::optional<int>> numbers;
  bool plain = true;  ///< no intermediates and no sub-parameters
  char final = 0;
};

// ESC[5;10H gives the numbers 5 and 10 and the final H. A body with anything but digits and
// semicolons comes back with plain false, and rewrite passes it on untouched.
std::optional<ControlSequence> parse(std::string_view sequence) {
  if (sequence.size() < 3 || !sequence.starts_with("\x1b[")) return std::nullopt;
  ControlSequence parsed{.final = sequence.back()};
  std::string_view body = sequence.substr(2, sequence.size() - 3);
  if (!body.empty() && std::string_view("<=>?").find(body.front()) != std::string_view::npos) {
    parsed.marker = body.front();
    body.remove_prefix(1);
  }
  if (body.find_first_not_of("0123456789;") != std::string_view::npos) {
    parsed.plain = false;
    return parsed;
  }
  for (const std::string& part : split(body, ";")) {
    const auto number = parse_int(part);
    // A number above 9999 counts as left out, so the conversion to int cannot overflow.
    parsed.numbers.push_back(number && *number <= 9999 ? std::optional(static_cast<int>(*number)) : std::nullopt);
  }
  return parsed;
}

int number_at(const ControlSequence& sequence, size_t index, int fallback) {
  const int value = index < sequence.numbers.size() ? sequence.numbers[index].value_or(0) : 0;
  return value > 0 ? value : fallback;
}

bool names_any(const ControlSequence& sequence, std::initializer_list<int> modes) {
  return std::ranges::any_of(sequence.numbers, [&](const std::optional<int>& number) {
    return number && std::ranges::find(modes, *number) != modes.end();
  });
}

}  // namespace

EnteredHeader::EnteredHeader(std::string text, int rows, int columns)
    : text_(std::move(text)), rows_(rows), columns_(columns) {
  // A title comes from a command line: nothing of it may act on the screen.
  std::ranges::replace_if(text_, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
}

std::string EnteredHeader::header() const {
  // The text stops a column short of the right edge, which keeps the terminal from wrapping; the
  // restore also brings back the program's colours.
  return fmt::format("{}\x1b[1;1H\x1b[0m\x1b[2K\x1b[2m{}\x1b[0m{}", save_cursor,
                     first_cells(text_, std::max(1, columns_ - 1)), restore_cursor);
}

// Setting the region moves the cursor to the top left corner of the screen.
std::string EnteredHeader::region() const { return fmt::format("\x1b[2;{}r", rows_); }

// The last move is needed because region() leaves the cursor in the top left corner and header()
// returns it there; row 2 is the program's first.
std::string EnteredHeader::begin() const { return "\x1b[2J" + region() + header() + "\x1b[2;1H"; }

std::string EnteredHeader::end() const {
  return fmt::format("{}\x1b[r\x1b[1;1H\x1b[2K{}", save_cursor, restore_cursor);
}

std::string EnteredHeader::resize(int rows, int columns) {
  rows_ = rows;
  columns_ = columns;
  // The save and restore enclose region(), which would otherwise leave the cursor in the corner.
  return fmt::format("{}{}{}{}", save_cursor, region(), restore_cursor, header());
}

std::string EnteredHeader::rewrite(const std::string& sequence) const {
  if (sequence == full_reset) return sequence + region() + header() + "\x1b[2;1H";
  const auto parsed = parse(sequence);
  if (!parsed || !parsed->plain) return sequence;
  if (parsed->marker == '?') {
    // Another screen buffer: it starts blank, and some terminals keep a region for each buffer.
    const bool switches = parsed->final == 'h' || parsed->final == 'l';
    if (switches && names_any(*parsed, {47, 1047, 1049}))
      return fmt::format("{}{}{}{}{}", sequence, save_cursor, region(), restore_cursor, header());
    return sequence;
  }
  if (parsed->marker != 0) return sequence;
  switch (parsed->final) {
    case 'H':
    case 'f':
      // With one number or none the column stays implied: ESC[H becomes ESC[2H, while ESC[5;10H
      // becomes ESC[6;10H.
      if (parsed->numbers.size() > 1)
        return fmt::format("\x1b[{};{}{}", number_at(*parsed, 0, 1) + 1, number_at(*parsed, 1, 1), parsed->final);
      return fmt::format("\x1b[{}{}", number_at(*parsed, 0, 1) + 1, parsed->final);
    case 'd':
      return fmt::format("\x1b[{}d", number_at(*parsed, 0, 1) + 1);
    case 'r': {
      // The program's own region, in its rows; the cursor goes to its top left corner, as the terminal would.
      const int top = number_at(*parsed, 0, 1);
      // The program believes in rows_ - 1 rows. On a 24-row screen a bare ESC[r gives top 1 and
      // bottom 23, sent as rows 2 to 24.
      const int bottom = number_at(*parsed, 1, rows_ - 1);
      return fmt::format("\x1b[{};{}r\x1b[2;1H", top + 1, bottom + 1);
    }
    case 'J':
      // Mode 0 erases from the cursor down and misses the header; the other modes can reach row 1.
      return number_at(*parsed, 0, 0) > 0 ? sequence + header() : sequence;
    default:
      return sequence;
  }
}

std::string EnteredHeader::feed(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    if (pending_.empty()) {
      if (c == '\x1b') {
        pending_ = c;
      } else {
        out += c;
      }
      continue;
    }
    if (c == '\x1b') {
      // A new ESC cuts the held sequence short: that goes out as it is and collecting starts over.
      out += std::exchange(pending_, std::string(1, c));
      continue;
    }
    pending_ += c;
    if (pending_.size() == 2) {
      // Two-byte sequences are complete here; of these, rewrite changes just ESC c.
      if (c != '[') out += rewrite(std::exchange(pending_, {}));
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x40 && byte <= 0x7e) {
      out += rewrite(std::exchange(pending_, {}));
    } else if (byte < 0x20 || pending_.size() > longest_sequence) {
      out += std::exchange(pending_, {});
    }
  }
  return out;
}

std::string EnteredHeader::translate_input(std::string_view bytes) {
  const auto digits_end = [bytes](size_t at) {
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') ++at;
    return at;
  };
  std::string out;
  size_t at = 0;
  for (size_t start = bytes.find("\x1b[", at); start != std::string_view::npos; start = bytes.find("\x1b[", at)) {
    const size_t semicolon = digits_end(start + 2);
    const size_t end = semicolon < bytes.size() && bytes[semicolon] == ';' ? digits_end(semicolon + 1) : semicolon;
    const auto row = parse_int(bytes.substr(start + 2, semicolon - start - 2));
    if (!row || end == semicolon || end == semicolon + 1 || end >= bytes.size() || bytes[end] != 'R') {
      out += bytes.substr(at, start + 2 - at);
      at = start + 2;
      continue;
    }
    out += bytes.substr(at, start - at);
    // ESC[6;10R becomes ESC[5;10R. The floor of 1 also leaves ESC[1;2R as it is, which xterm sends
    // for Shift+F3.
    out += fmt::format("\x1b[{};{}R", std::max<int64_t>(1, *row - 1), bytes.substr(semicolon + 1, end - semicolon - 1));
    at = end + 1;
  }
  out += bytes.substr(at);
  return out;
}

}  // namespace qorvane::fleet
