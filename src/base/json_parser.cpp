#include <charconv>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_readers.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane {
namespace {

constexpr size_t max_depth = 256;

/// Of members with one key, keeps the first one's place and the last one's value.
void drop_repeated_keys(Json::Object& members) {
  constexpr size_t few = 16;
  std::unordered_map<std::string, size_t> places;
  size_t kept = 0;
  for (auto& member : members) {
    size_t place = 0;
    if (members.size() > few) {
      place = places.try_emplace(member.first, kept).first->second;
    } else {
      while (place < kept && members[place].first != member.first) ++place;
    }
    if (&members[place] != &member) members[place] = std::move(member);
    if (place == kept) ++kept;
  }
  members.resize(kept);
}

/// Builds a value from the parser's events.
class Builder {
 public:
  bool null() { return add(Json()); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(int64_t value) { return add(value); }
  bool number_unsigned(uint64_t value) {
    return add(value > INT64_MAX ? Json(static_cast<double>(value)) : Json(value));
  }
  bool number_float(double value, const std::string&) { return add(value); }
  bool string(const std::string& value) { return add(value); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(size_t) { return open(Json::object()); }
  bool start_array(size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool key(const std::string& name) {
    open_.back().mutable_members().emplace_back(name, Json());
    return true;
  }

  bool end_object() {
    drop_repeated_keys(open_.back().mutable_members());
    return close();
  }

  bool parse_error(size_t position, const std::string&, const nlohmann::json::exception&) {
    error_position = position;
    return false;
  }

  Json result;
  std::optional<size_t> error_position;  ///< none after a failure: nested too deeply

 private:
  bool open(Json container) {
    open_.push_back(std::move(container));
    return open_.size() <= max_depth;
  }

  bool close() {
    Json finished = std::move(open_.back());
    open_.pop_back();
    return add(std::move(finished));
  }

  bool add(Json value) {
    if (open_.empty()) {
      result = std::move(value);
    } else if (open_.back().is_array()) {
      open_.back().push_back(std::move(value));
    } else {
      open_.back().mutable_members().back().second = std::move(value);
    }
    return true;
  }

  std::vector<Json> open_;
};

/// A strict reader of well-formed JSON in valid UTF-8, several times quicker than the general parser. It gives up
/// at anything else, which the general parser then reads again: errors, mended characters and the depth bound are
/// found one way only.
class StrictReader {
 public:
  explicit StrictReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Json> read() {
    Json value;
    skip_blanks();
    if (!read_value(value, 0)) return std::nullopt;
    skip_blanks();
    if (at_ != end_) return std::nullopt;
    return value;
  }

 private:
  void skip_blanks() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  bool take_word(std::string_view word) {
    if (static_cast<size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool read_value(Json& out, size_t depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        return read_object(out, depth + 1);
      case '[':
        return read_array(out, depth + 1);
      case '"': {
        std::string text;
        if (!read_string(text)) return false;
        out = Json(std::move(text));
        return true;
      }
      case 't':
        return take_word("true") && (out = Json(true), true);
      case 'f':
        return take_word("false") && (out = Json(false), true);
      case 'n':
        return take_word("null") && (out = Json(), true);
      default:
        return read_number(out);
    }
  }

  /// The items of an array or the members of an object, between its brackets and apart by commas; `read_item`
  /// reads one, from its first character.
  template <class ReadItem>
  bool read_items(char close, size_t depth, ReadItem read_item) {
    if (depth > max_depth) return false;
    ++at_;
    skip_blanks();
    if (take(close)) return true;
    do {
      skip_blanks();
      if (!read_item()) return false;
      skip_blanks();
    } while (take(','));
    return take(close);
  }

  bool read_array(Json& out, size_t depth) {
    Json::Array items;
    if (!read_items(']', depth, [&] { return read_value(items.emplace_back(), depth); })) return false;
    out = Json(std::move(items));
    return true;
  }

  bool read_object(Json& out, size_t depth) {
    Json::Object members;
    const auto read_member = [&] {
      if (at_ == end_ || *at_ != '"') return false;
      Json::Member& member = members.emplace_back();
      if (!read_string(member.first)) return false;
      skip_blanks();
      if (!take(':')) return false;
      skip_blanks();
      return read_value(member.second, depth);
    };
    if (!read_items('}', depth, read_member)) return false;
    drop_repeated_keys(members);
    out = Json::from_members(std::move(members));
    return true;
  }

  bool read_number(Json& out) {
    const char* start = at_;
    const auto digits = [&] {
      const char* first = at_;
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
      return at_ != first;
    };
    const bool negative = take('-');
    if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
    if (!take('0')) digits();
    bool whole = true;
    if (take('.')) {
      if (!digits()) return false;
      whole = false;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (!take('+')) take('-');
      if (!digits()) return false;
      whole = false;
    }
    if (whole) {
      if (negative) {
        int64_t value = 0;
        if (std::from_chars(start, at_, value).ec == std::errc()) return out = Json(value), true;
      } else {
        uint64_t value = 0;
        if (std::from_chars(start, at_, value).ec == std::errc())
          return out = value > INT64_MAX ? Json(static_cast<double>(value)) : Json(value), true;
      }
    }
    double value = 0;
    // Out of range, the general parser decides.
    return std::from_chars(start, at_, value).ec == std::errc() && (out = Json(value), true);
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_unit(unsigned& unit) {
    if (end_ - at_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit(*at_++);
      if (digit < 0) return false;
      unit = unit << 4 | static_cast<unsigned>(digit);
    }
    return true;
  }

  static void append_code_point(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | code >> 18);
      out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  bool read_escape(std::string& out) {
    if (at_ == end_) return false;
    switch (*at_++) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    unsigned unit = 0;
    if (!read_unit(unit)) return false;
    if ((unit & 0xF800) == 0xD800) {
      unsigned low = 0;
      if (unit >= 0xDC00 || !take('\\') || !take('u') || !read_unit(low) || (low & 0xFC00) != 0xDC00) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_code_point(out, unit);
    return true;
  }

  /// The length of the well-formed UTF-8 sequence at `at_`, else 0.
  size_t sequence_length() const {
    const auto byte = [&](ptrdiff_t i) { return i < end_ - at_ ? static_cast<unsigned char>(at_[i]) : 0u; };
    const auto follows = [&](ptrdiff_t i, unsigned low = 0x80, unsigned high = 0xBF) {
      return byte(i) >= low && byte(i) <= high;
    };
    const unsigned lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) return follows(1) ? 2 : 0;
    if (lead == 0xE0) return follows(1, 0xA0) && follows(2) ? 3 : 0;
    if (lead == 0xED) return follows(1, 0x80, 0x9F) && follows(2) ? 3 : 0;
    if (lead >= 0xE1 && lead <= 0xEF) return follows(1) && follows(2) ? 3 : 0;
    if (lead == 0xF0) return follows(1, 0x90) && follows(2) && follows(3) ? 4 : 0;
    if (lead >= 0xF1 && lead <= 0xF3) return follows(1) && follows(2) && follows(3) ? 4 : 0;
    if (lead == 0xF4) return follows(1, 0x80, 0x8F) && follows(2) && follows(3) ? 4 : 0;
    return 0;
  }

  bool read_string(std::string& out) {
    ++at_;
    for (;;) {
      const char* run = at_;
      while (at_ != end_ && static_cast<unsigned char>(*at_) >= 0x20 && *at_ != '"' && *at_ != '\\' &&
             static_cast<unsigned char>(*at_) < 0x80) {
        ++at_;
      }
      out.append(run, at_);
      if (at_ == end_) return false;
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        ++at_;
        if (!read_escape(out)) return false;
      } else if (c < 0x20) {
        return false;
      } else {
        const size_t length = sequence_length();
        if (length == 0) return false;
        out.append(at_, length);
        at_ += length;
      }
    }
  }

  const char* at_;
  const char* end_;
};

/// The code unit of a `\uXXXX` escape at `at`, else 0.
unsigned escaped_unit(std::string_view text, size_t at) {
  unsigned unit = 0;
  if (at + 6 <= text.size() && text.substr(at).starts_with("\\u"))
    std::from_chars(&text[at + 2], text.data() + at + 6, unit, 16);
  return unit;
}

/// The text with bad UTF-8 and lone surrogate escapes replaced, both of which the parser refuses.
std::string mend_characters(std::string_view raw) {
  std::string text = decode_lossy(raw);
  for (size_t at = 0; (at = text.find('\\', at)) != text.npos; at += 2) {
    const unsigned unit = escaped_unit(text, at);
    if ((unit & 0xF800) != 0xD800) continue;
    if (unit < 0xDC00 && (escaped_unit(text, at + 6) & 0xFC00) == 0xDC00) {
      at += 6;
    } else {
      text.replace(at + 2, 4, "fffd");
    }
  }
  return text;
}

/// The general parser alone, which also mends characters. The strict reader gives up on a NUL byte.
bool read_generally(Builder& builder, std::string_view text) {
  // The parser takes a NUL byte for the end of its input.
  if (const size_t nul = text.find('\0'); nul != text.npos) {
    builder.error_position = nul + 1;
    return false;
  }
  if (nlohmann::json::sax_parse(text, &builder)) return true;
  const std::string mended = mend_characters(text);
  if (mended == text) return false;
  builder = {};
  return nlohmann::json::sax_parse(std::string_view(mended), &builder);
}

bool read_into(Builder& builder, std::string_view text) {
  if (auto value = StrictReader(text).read()) {
    builder.result = std::move(*value);
    return true;
  }
  return read_generally(builder, text);
}

}  // namespace

Json Json::parse(std::string_view text) {
  Builder builder;
  if (read_into(builder, text)) return std::move(builder.result);
  if (!builder.error_position) throw JsonError("Invalid JSON: nested too deeply");
  const std::string_view before = text.substr(0, std::max<size_t>(*builder.error_position, 1) - 1);
  throw JsonError(fmt::format("Invalid JSON: line {} column {}", count_of(before, "\n") + 1,
                              char_count(before.substr(before.rfind('\n') + 1)) + 1));
}

std::optional<size_t> Json::error_offset(std::string_view text) {
  Builder builder;
  if (read_into(builder, text) || !builder.error_position) return std::nullopt;
  return std::max<size_t>(*builder.error_position, 1) - 1;
}

std::optional<Json> Json::try_parse(std::string_view text) {
  Builder builder;
  if (!read_into(builder, text)) return std::nullopt;
  return std::optional<Json>(std::in_place, std::move(builder.result));
}

namespace json_readers {

std::optional<Json> strict(std::string_view text) { return StrictReader(text).read(); }

std::optional<Json> general(std::string_view text) {
  Builder builder;
  if (!read_generally(builder, text)) return std::nullopt;
  return std::optional<Json>(std::in_place, std::move(builder.result));
}

}  // namespace json_readers
}  // namespace qorvane
