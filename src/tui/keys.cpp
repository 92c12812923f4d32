/*
 * Turns the bytes a terminal sends into key, mouse and cursor events. `feed` adds bytes to
 * `pending_`, and `parse` takes events off its head until what is left is unfinished. A lone
 * Escape may be the key or the start of a sequence, so `patience` tells how long to wait for more
 * before `flush` has `settle` decide. Between the paste marks, bytes gather in `paste_` instead
 * and come out as one key.
 */
#include "tui/keys.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tui/fit.hpp"

namespace qorvane::tui {
namespace {

constexpr char esc = '\x1b';
// A terminal in bracketed paste mode puts these two marks around pasted text.
constexpr std::string_view paste_start = "\x1b[200~";
constexpr std::string_view paste_end = "\x1b[201~";
/// Only a slow connection cuts a sequence or a character, so its rest is worth waiting for.
constexpr Seconds sequence_gap = 1s;

/// The bits of a sequence's modifier parameter, less one.
enum Modifier { shift = 1, alt = 2, ctrl = 4 };

/// What the bytes at the head of the input are.
struct Parsed {
  size_t size = 0;  ///< 0: unfinished
  // None beside a size above 0: the bytes are used up without an event.
  std::optional<InputEvent> event;
};

// The order of the modifiers is fixed, so a combination has one spelling to bind: 5 (shift and
// ctrl) with "up" gives "ctrl+shift+up". An empty name, as the key tables give for unknown codes,
// gives no event.
std::optional<InputEvent> named_key(std::string_view name, int modifiers = 0) {
  if (name.empty()) return std::nullopt;
  return Key{fmt::format("{}{}{}{}", modifiers & ctrl ? "ctrl+" : "", modifiers & alt ? "alt+" : "",
                         modifiers & shift ? "shift+" : "", name)};
}

std::optional<InputEvent> character_key(char32_t c, int modifiers) {
  // These four must come before the general rule for control characters, which would make "ctrl+m"
  // of Enter and "ctrl+i" of Tab.
  if (c == '\r') return named_key("enter", modifiers);
  if (c == '\t') return named_key("tab", modifiers);
  if (c == '\b' || c == 0x7F) return named_key("backspace", modifiers);
  if (c == esc) return named_key("escape", modifiers);
  // Control bytes are letters with Ctrl: 1 becomes "ctrl+a", a line feed (10) "ctrl+j", 28
  // "ctrl+\" and 0 "ctrl+space".
  if (c < ' ') return character_key(c == 0 ? ' ' : c + (c <= 26 ? 'a' - 1 : '@'), modifiers | ctrl);
  if ((c >= 0x80 && c <= 0x9F) || c == replacement_char || c > 0x10FFFF) return std::nullopt;
  const std::string text = to_utf8({&c, 1});
  const std::string name = c == ' ' ? "space" : text;
  // Only a key without Ctrl and Alt carries text to type. Shift is not named here, as the
  // character already shows it.
  return (modifiers & (ctrl | alt)) == 0 ? Key{name, text} : named_key(name, modifiers);
}

Parsed parse_character(std::string_view input, int modifiers) {
  const auto lead = static_cast<unsigned char>(input.front());
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
  // Waits only while the bytes so far could still become a character: E2 82 lacks its third byte,
  // but E2 41 is already broken and is consumed at once.
  if (input.size() < length && std::ranges::all_of(input.substr(1), is_continuation)) return {};
  size_t size = 0;
  const char32_t c = next_char(input, size);
  return {size, character_key(c, modifiers)};
}

std::string_view key_of_letter(char letter) {
  // Runs in parallel with `names`: "H" is at index 4, which is "home".
  constexpr std::string_view letters = "ABCDHFPQRS";
  constexpr std::array names = {"up", "down", "right", "left", "home", "end", "f1", "f2", "f3", "f4"};
  const size_t index = letters.find(letter);
  return index == letters.npos ? "" : names[index];
}

std::string_view key_of_number(int number) {
  // Indexed by the number before "~": 3 is "delete", 15 is "f5". Unused numbers are empty.
  constexpr std::array names = {"",   "home", "insert", "delete", "end", "pageup", "pagedown", "home", "end",
                                "",   "",     "f1",     "f2",     "f3",  "f4",     "f5",       "",     "f6",
                                "f7", "f8",   "f9",     "f10",    "",    "f11",    "f12"};
  return number < std::ssize(names) ? names[number] : "";
}

std::optional<InputEvent> mouse_event(int code, int column, int row, bool released) {
  using enum Mouse::Action;
  // The low two bits of the code are the button, 32 marks motion and 64 the wheel. Terminals count
  // columns and rows from 1, events from 0.
  Mouse mouse{.action = released ? release : press, .x = column - 1, .y = row - 1, .button = code & 3};
  if (code & 64) {
    // 66 and 67 are sideways wheel steps, which give no event.
    if (mouse.button > 1) return std::nullopt;
    // The button bits hold the direction here, so they are read and cleared in one step: 64 is up,
    // 65 down.
    mouse.action = std::exchange(mouse.button, 0) == 0 ? wheel_up : wheel_down;
  } else if (code & 32) {
    // Button 3 stands for none: 35 is a hover, 32 a drag with button 0.
    mouse.action = mouse.button == 3 ? hover : drag;
  } else if (mouse.button == 3) {
    mouse.action = release;
  }
  // Turns the 3 for "none" into 0, keeping the button within 0 to 2.
  mouse.button %= 3;
  return mouse;
}

std::optional<InputEvent> csi_event(std::string_view parameters, char final) {
  // Parameters that are absent or not numbers count as 0.
  std::array<int, 3> numbers{};
  const Strings fields = split(remove_prefix(parameters, "<"), ";");
  for (size_t i = 0; i < std::min(fields.size(), numbers.size()); ++i) {
    numbers[i] = static_cast<int>(std::clamp<int64_t>(parse_int(fields[i]).value_or(0), 0, INT32_MAX));
  }
  // Sent as the modifier bits plus one: "1;5A" gives 4, hence "ctrl+up". The `max` covers an
  // absent parameter.
  const int modifiers = std::max(numbers[1] - 1, 0);
  // Must come before the switch, as here the second number is a column and the final letter tells
  // a press (M) from a release (m).
  if (parameters.starts_with('<')) return mouse_event(numbers[0], numbers[1], numbers[2], final == 'm');
  if (parameters.starts_with('?')) return std::nullopt;
  switch (final) {
    case 'R':
      return CursorReport{numbers[0] - 1};
    case 'Z':
      return named_key("tab", shift);
    case 'u':
      return character_key(numbers[0], modifiers);
    case '~':
      // The form "27;modifiers;character~" names a character: "27;5;13~" is "ctrl+enter".
      return numbers[0] == 27 ? character_key(numbers[2], modifiers) : named_key(key_of_number(numbers[0]), modifiers);
    default:
      return named_key(key_of_letter(final), modifiers);
  }
}

Parsed parse_csi(std::string_view input) {
  // The older mouse report has three raw bytes after its final letter.
  if (input.starts_with("\x1b[M")) {
    if (input.size() < 6) return {};
    const auto field = [&](size_t i) { return static_cast<unsigned char>(input[i]) - ' '; };
    // The raw bytes are offset by 32. A release shows as button 3 in this report, so it needs no
    // flag.
    return {6, mouse_event(field(3), field(4), field(5), false)};
  }
  size_t end = 2;
  while (end < input.size() && input[end] >= ' ' && input[end] < '@') ++end;
  if (end == input.size()) return {};
  // A byte that cannot belong here ends the sequence but is not consumed. If it is an Escape, the
  // sequence it starts is still read.
  if (input[end] < '@' || input[end] > '~') return {end, std::nullopt};
  return {end + 1, csi_event(input.substr(2, end - 2), input[end])};
}

/// A late answer to a query, such as the background colour.
Parsed skip_command_string(std::string_view input) {
  const size_t end = input.find_first_of("\a\x1b", 2);
  // An Escape at the very end may be the first half of the closing "Esc \".
  if (end == input.npos || (input[end] == esc && end + 1 == input.size())) return {};
  return {input[end] == '\a' ? end + 1 : input[end + 1] == '\\' ? end + 2 : end, std::nullopt};
}

/// Alt laid over a key that a sequence named: terminals send Alt+Up as Esc and the sequence of Up.
std::optional<InputEvent> with_alt(std::optional<InputEvent> event) {
  const Key* key = event ? std::get_if<Key>(&*event) : nullptr;
  if (!key || contains(key->name, "alt+")) return event;
  const bool ctrl = key->name.starts_with("ctrl+");
  // Keeps the order that `named_key` uses: "ctrl+up" becomes "ctrl+alt+up".
  return Key{ctrl ? "ctrl+alt+" + key->name.substr(5) : "alt+" + key->name, ""};
}

Parsed parse_event(std::string_view input) {
  if (input.front() != esc) return parse_character(input, 0);
  if (input.size() == 1) return {};
  switch (input[1]) {
    case esc:
      if (input.size() > 2 && (input[2] == '[' || input[2] == 'O')) {
        const Parsed inner = parse_event(input.substr(1));
        return inner.size == 0 ? Parsed{} : Parsed{inner.size + 1, with_alt(inner.event)};
      }
      // Two Escapes may yet become Alt with a sequence, so they wait. With anything else behind
      // them, the first is the key and the second is read anew.
      return input.size() == 2 ? Parsed{} : Parsed{1, named_key("escape")};
    case '[':
      return parse_csi(input);
    case ']':
      return skip_command_string(input);
    case 'O':
      return input.size() < 3 ? Parsed{} : Parsed{3, named_key(input[2] == 'M' ? "enter" : key_of_letter(input[2]))};
    default:
      Parsed with_alt = parse_character(input.substr(1), alt);
      // Counts the Escape in front, but leaves 0 alone, as that means unfinished.
      if (with_alt.size > 0) ++with_alt.size;
      return with_alt;
  }
}

/// What unfinished input was, now that no more of it is coming.
Parsed settle(std::string_view input) {
  // Uses up one byte only; the caller's loop then settles the second Escape in the same way.
  if (input == "\x1b\x1b") return {1, named_key("escape")};
  // A longer sequence that was cut off is dropped whole, so that its rest is not typed as text.
  // Two bytes such as "Esc [" are taken as Alt with that character.
  if (input.front() != esc || input.size() > 2) return {input.size(), std::nullopt};
  return {input.size(), input.size() == 1 ? named_key("escape") : parse_character(input.substr(1), alt).event};
}

}  // namespace

std::vector<InputEvent> KeyParser::feed(std::string_view bytes) {
  pending_ += bytes;
  return parse(false);
}

std::optional<Seconds> KeyParser::patience() const {
  // A paste has no time limit: it goes on until its end mark comes.
  if (pending_.empty() || pasting_) return std::nullopt;
  return pending_ == "\x1b" || pending_ == "\x1b\x1b" ? escape_gap_ : sequence_gap;
}

std::vector<InputEvent> KeyParser::flush() { return parse(true); }

std::vector<InputEvent> KeyParser::parse(bool final) {
  std::vector<InputEvent> events;
  // A view into `pending_`, which must therefore stay unchanged until the loop is done.
  std::string_view rest = pending_;
  while (!rest.empty()) {
    if (pasting_) {
      if (!take_paste(rest, events)) break;
    } else if (rest.starts_with(paste_start)) {
      pasting_ = true;
      rest.remove_prefix(paste_start.size());
    } else {
      Parsed parsed = parse_event(rest);
      if (parsed.size == 0 && !final) break;
      if (parsed.size == 0) parsed = settle(rest);
      if (parsed.event) events.push_back(std::move(*parsed.event));
      rest.remove_prefix(parsed.size);
    }
  }
  pending_.erase(0, pending_.size() - rest.size());
  return events;
}

/// False while the paste goes on; what may be the start of its end mark stays in `rest`.
bool KeyParser::take_paste(std::string_view& rest, std::vector<InputEvent>& events) {
  const size_t end = rest.find(paste_end);
  // Without an end mark, the last 5 bytes are held back, one less than the mark's 6: of 100 bytes,
  // 95 are taken. A mark split between two reads is thus still found.
  const size_t taken = end != rest.npos ? end : rest.size() - std::min(rest.size(), paste_end.size() - 1);
  paste_ += rest.substr(0, taken);
  rest.remove_prefix(taken);
  if (end == rest.npos) return false;
  rest.remove_prefix(paste_end.size());
  // Cleaned only once complete, as a character or sequence may be split between the pieces.
  events.emplace_back(Key{"paste", sanitize(normalize_newlines(std::exchange(paste_, "")))});
  pasting_ = false;
  return true;
}

}  // namespace qorvane::tui
