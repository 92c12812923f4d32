#include "terminal/keys.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace qorvane::terminal {
namespace {

constexpr char escape_byte = '\x1b';

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }

Key control_key(char c) {
  if (c == '\b' || c == '\x7f') return {.name = KeyName::backspace};
  if (c == '\n' || c == '\r') return {.name = KeyName::enter};
  if (c == '\t') return {.name = KeyName::tab};
  constexpr std::string_view letters = " abcdefghijklmnopqrstuvwxyz[\\]^_";
  return {KeyName::ctrl, std::string(1, letters[static_cast<size_t>(c)])};
}

KeyName sequence_name(std::string_view sequence) {
  using enum KeyName;
  static const std::map<std::string_view, KeyName> names = {
      {"A", up},   {"B", down},    {"C", right},    {"D", left},       {"H", home},
      {"F", end},  {"Z", backtab}, {"1~", home},    {"2~", insert},    {"3~", del},
      {"4~", end}, {"7~", home},   {"5~", page_up}, {"6~", page_down}, {"8~", end}};
  auto found = names.find(sequence);
  if (found == names.end()) found = names.find(sequence.substr(sequence.size() - 1));
  return found == names.end() ? unknown : found->second;
}

}  // namespace

std::vector<Key> KeyParser::feed(std::string_view bytes) {
  pending_ += decoder_.feed(bytes);
  std::vector<Key> keys;
  std::string_view rest = pending_;
  while (!rest.empty()) {
    const size_t used = rest.front() == escape_byte ? parse_escape(rest, keys) : parse_plain(rest, keys);
    if (used == 0) break;
    rest.remove_prefix(used);
  }
  pending_.erase(0, pending_.size() - rest.size());
  return keys;
}

Key KeyParser::take_escape() {
  pending_.clear();
  return {.name = KeyName::escape};
}

size_t KeyParser::parse_plain(std::string_view input, std::vector<Key>& keys) {
  if (paste_) {
    const std::string_view run = input.substr(0, input.find(escape_byte));
    *paste_ += run;
    return run.size();
  }
  if (is_control(input.front())) {
    keys.push_back(control_key(input.front()));
    return 1;
  }
  keys.push_back({KeyName::text, std::string(input.begin(), std::ranges::find_if(input, is_control))});
  return keys.back().text.size();
}

size_t KeyParser::parse_escape(std::string_view input, std::vector<Key>& keys) {
  if (input.size() < 2) return 0;
  if (input[1] == '[') return parse_csi(input, keys);
  if (input[1] == escape_byte) {
    keys.push_back({.name = KeyName::escape});
    return 1;
  }
  const bool single_shift = input[1] == 'O';
  const size_t start = single_shift ? 2 : 1;
  if (start == input.size()) return 0;
  size_t end = start;
  next_char(input, end);
  const std::string_view character = input.substr(start, end - start);
  keys.push_back(single_shift ? Key{.name = sequence_name(character)} : Key{KeyName::alt, std::string(character)});
  return end;
}

size_t KeyParser::parse_csi(std::string_view input, std::vector<Key>& keys) {
  const auto last = std::find_if(input.begin() + 2, input.end(), [](char c) { return c >= 0x40 && c <= 0x7e; });
  if (last == input.end()) return 0;
  const std::string_view sequence(input.begin() + 2, last + 1);
  if (sequence == "200~") {
    paste_.emplace();
  } else if (sequence == "201~") {
    keys.push_back({KeyName::paste, std::exchange(paste_, std::nullopt).value_or("")});
  } else {
    keys.push_back({.name = sequence_name(sequence)});
  }
  return sequence.size() + 2;
}

}  // namespace qorvane::terminal
