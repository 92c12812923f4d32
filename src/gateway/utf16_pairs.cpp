#include "gateway/utf16_pairs.hpp"

#include <cctype>

namespace qorvane::gateway {
namespace {

constexpr size_t escape_size = 6;  // \uXXXX
constexpr std::string_view replacement = "\\ufffd";

/// Whether `text` holds at `at` an escape of a surrogate half: the high one when `high`, else the low one.
bool is_half(std::string_view text, size_t at, bool high) {
  if (at + escape_size > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
  if (std::tolower(static_cast<unsigned char>(text[at + 2])) != 'd') return false;
  const auto third = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at + 3])));
  const bool is_high = third == '8' || third == '9' || third == 'a' || third == 'b';
  const bool is_low = third >= 'c' && third <= 'f';
  return (high ? is_high : is_low) && std::isxdigit(static_cast<unsigned char>(text[at + 4])) &&
         std::isxdigit(static_cast<unsigned char>(text[at + 5]));
}

/// Whether the backslash at `at` begins an escape rather than ending one.
bool starts_escape(std::string_view text, size_t from, size_t at) {
  size_t before = 0;
  while (at - before > from && text[at - before - 1] == '\\') ++before;
  return before % 2 == 0;
}

/// The end of the string whose opening quote is at `open`: the position of its closing quote, or npos.
size_t string_end(std::string_view text, size_t open) {
  for (size_t at = open + 1; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view SurrogatePairs::join(std::string_view event) {
  if (held_.empty() && event.find("\\ud") == event.npos && event.find("\\uD") == event.npos) return event;
  std::string& joined = joined_;
  joined.clear();
  joined.reserve(event.size() + escape_size);
  std::string key;
  size_t copied = 0;
  for (size_t at = 0; at < event.size(); ++at) {
    if (event[at] != '"') continue;
    const size_t end = string_end(event, at);
    if (end == std::string_view::npos) break;
    const std::string_view body = event.substr(at + 1, end - at - 1);
    size_t next = end + 1;
    while (next < event.size() && std::isspace(static_cast<unsigned char>(event[next]))) ++next;
    if (next < event.size() && event[next] == ':') {
      key = body;
    } else {
      joined.append(event.substr(copied, at + 1 - copied));
      copied = at + 1;
      if (const auto held = held_.find(key); held != held_.end()) {
        joined += is_half(body, 0, false) ? held->second : replacement;
        held_.erase(held);
      }
      const size_t tail = body.size() - std::min(body.size(), escape_size);
      if (body.size() >= escape_size && is_half(body, tail, true) && starts_escape(body, 0, tail)) {
        held_[key] = std::string(body.substr(tail));
        joined.append(body.substr(0, tail));
        copied = end;
      }
    }
    at = end;
  }
  joined.append(event.substr(copied));
  return joined;
}

}  // namespace qorvane::gateway
