// Whatever parses must read back the same from every form it is written in, and the quick reader must say what
// the general parser says, refusing only what the general parser refuses, mends or finds out of range.

#include "base/json.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/json_readers.hpp"
#include "base/utf8.hpp"

namespace {

using qorvane::Json;

/// Alike down to integer against float and the sign of a zero, members in order.
bool same(const Json& a, const Json& b) {
  if (a.is_int() != b.is_int() || a.is_float() != b.is_float()) return false;
  if (a.is_float()) {
    const double x = a.as_double(), y = b.as_double();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  if (a.is_array() && b.is_array()) {
    if (a.items().size() != b.items().size()) return false;
    for (size_t at = 0; at < a.items().size(); ++at)
      if (!same(a.items()[at], b.items()[at])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.members().size() != b.members().size()) return false;
    for (size_t at = 0; at < a.members().size(); ++at) {
      if (a.members()[at].first != b.members()[at].first || !same(a.members()[at].second, b.members()[at].second))
        return false;
    }
    return true;
  }
  return a == b;
}

/// The code unit of a `\uXXXX` escape at `at`, else none.
std::optional<unsigned> escaped_unit(std::string_view text, size_t at) {
  unsigned unit = 0;
  if (at + 6 > text.size() || text.substr(at, 2) != "\\u") return std::nullopt;
  const auto [end, error] = std::from_chars(&text[at + 2], &text[at + 6], unit, 16);
  if (error != std::errc() || end != &text[at + 6]) return std::nullopt;
  return unit;
}

/// Whether the text holds what the general parser mends, a lone surrogate escape, or a number that no double
/// holds: all that the quick reader leaves to it. Strings are looked into too, which only excuses more.
bool has_mend_or_range(std::string_view text) {
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\\') {
      const auto unit = escaped_unit(text, at);
      if (unit && (*unit & 0xF800) == 0xD800) {
        const auto low = escaped_unit(text, at + 6);
        if (*unit >= 0xDC00 || !low || (*low & 0xFC00) != 0xDC00) return true;
        at += 11;
      } else {
        ++at;
      }
      continue;
    }
    if (text[at] != '-' && (text[at] < '0' || text[at] > '9')) continue;
    const size_t end = text.find_first_not_of("+-.eE0123456789", at);
    const std::string number(text.substr(at, end - at));
    errno = 0;
    const double value = std::strtod(number.c_str(), nullptr);
    if (errno == ERANGE || std::isinf(value)) return true;
    at += number.size() - 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace readers = qorvane::json_readers;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto quick = readers::strict(text);
  const auto general = readers::general(text);
  if (quick && (!general || !same(*quick, *general))) std::abort();
  if (!quick && general && qorvane::is_valid_utf8(text) && !has_mend_or_range(text)) std::abort();
  const auto value = Json::try_parse(text);
  if (value.has_value() != general.has_value()) std::abort();
  if (!value) return 0;
  if (Json::parse(value->pretty()) != *value || Json::parse(value->dump({.sorted = true, .ascii = true})) != *value)
    std::abort();
  return 0;
}
