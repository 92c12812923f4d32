#include <cstdint>
#include <cstring>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane {
namespace {

/// What lies deeper is left out. It is a little less than the parser takes, so that a value from outside cannot
/// make the file unreadable in which it is stored.
constexpr size_t max_depth = 240;

/// Whether all eight bytes are copied as they stand: none is a control character, a quote, a backslash or part
/// of a longer character. It looks at them together, as most of what is written is plain text.
constexpr bool plain_word(uint64_t word) {
  constexpr uint64_t ones = 0x0101010101010101;
  constexpr uint64_t highs = 0x8080808080808080;
  const auto has_zero = [](uint64_t bytes) { return (bytes - ones) & ~bytes & highs; };
  const uint64_t below_space = (word - 0x20 * ones) & ~word & highs;
  return ((word & highs) | below_space | has_zero(word ^ ('"' * ones)) | has_zero(word ^ ('\\' * ones))) == 0;
}

/// Stands for the text where only its length in code points is wanted. What the writer hands it is whole
/// characters of valid UTF-8, so the pieces' counts add up to the text's.
struct CharTally {
  size_t chars = 0;

  CharTally& operator+=(char) {
    ++chars;
    return *this;
  }
  CharTally& operator+=(std::string_view text) {
    chars += char_count(text);
    return *this;
  }
  CharTally& append(const char* data, size_t size) { return *this += std::string_view(data, size); }
  CharTally& append(size_t count, char) {
    chars += count;
    return *this;
  }
};

void append_char(std::string& out, char32_t c) { append_utf8(out, c); }
void append_char(CharTally& out, char32_t) { ++out.chars; }

/// Writes into a `std::string`, or counts into a `CharTally`.
template <class Out>
class Writer {
 public:
  Writer(const JsonStyle& style, Out& out) : style_(style), out_(out) {}

  void write(const Json& value) {
    if (value.is_string()) {
      write_string(value.str());
    } else if (depth_ == max_depth && (value.is_object() || value.is_array())) {
      out_ += "null";
    } else if (value.is_object()) {
      write_object(value.members());
    } else if (value.is_array()) {
      write_list('[', value.items(), ']', [this](const Json& item) { write(item); });
    } else if (value.is_bool()) {
      out_ += value.as_bool() ? "true" : "false";
    } else if (value.is_int()) {
      out_ += std::to_string(value.as_int());
    } else {
      out_ += value.is_float() && std::isfinite(value.as_double()) ? format_double(value.as_double()) : "null";
    }
  }

 private:
  template <class Items, class WriteItem>
  void write_list(char open, const Items& items, char close, const WriteItem& write_item) {
    out_ += open;
    ++depth_;
    bool first = true;
    for (const auto& item : items) {
      if (!std::exchange(first, false)) out_ += style_.compact || style_.indent > 0 ? "," : ", ";
      break_line();
      write_item(item);
    }
    --depth_;
    if (!first) break_line();
    out_ += close;
  }

  void write_object(const Json::Object& members) {
    const auto write_member = [this](const Json::Member& member) {
      write_string(member.first);
      out_ += style_.compact ? ":" : ": ";
      write(member.second);
    };
    if (!style_.sorted) return write_list('{', members, '}', write_member);
    std::vector<std::reference_wrapper<const Json::Member>> sorted(members.begin(), members.end());
    std::ranges::sort(sorted, [](const Json::Member& a, const Json::Member& b) { return a.first < b.first; });
    write_list('{', sorted, '}', write_member);
  }

  void break_line() {
    if (style_.indent > 0) out_.append(1, '\n').append(static_cast<size_t>(style_.indent) * depth_, ' ');
  }

  void write_string(std::string_view text) {
    out_ += '"';
    const char* data = text.data();
    const size_t size = text.size();
    size_t copied = 0;
    for (size_t at = 0; at < size;) {
      if (uint64_t word = 0; size - at >= sizeof word) {
        std::memcpy(&word, data + at, sizeof word);
        if (plain_word(word)) {
          at += sizeof word;
          continue;
        }
      }
      const auto byte = static_cast<unsigned char>(data[at]);
      if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
        ++at;
        continue;
      }
      const size_t start = at;
      const char32_t c = next_char(text, at);
      if (c >= 0x80 && c != replacement_char && !style_.ascii) continue;
      out_.append(data + copied, start - copied);
      write_special(c);
      copied = at;
    }
    out_.append(data + copied, size - copied) += '"';
  }

  void write_special(char32_t c) {
    constexpr std::u32string_view named = U"\n\"\\\t\r\b\f";
    if (const size_t index = named.find(c); index != named.npos) {
      out_ += '\\';
      out_ += "n\"\\trbf"[index];
    } else if (c >= 0x80 && !style_.ascii) {
      append_char(out_, c);
    } else if (c < 0x10000) {
      out_ += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out_ += fmt::format("\\u{:04x}\\u{:04x}", 0xD7C0U + (c >> 10), 0xDC00U + (c & 0x3FF));
    }
  }

  JsonStyle style_;
  size_t depth_ = 0;
  Out& out_;
};

}  // namespace

std::string Json::dump(const JsonStyle& style) const {
  std::string out;
  dump_to(out, style);
  return out;
}

void Json::dump_to(std::string& out, const JsonStyle& style) const { Writer(style, out).write(*this); }

size_t Json::dump_chars(const JsonStyle& style) const {
  CharTally tally;
  Writer(style, tally).write(*this);
  return tally.chars;
}

}  // namespace qorvane
