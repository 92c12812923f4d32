/*
 * Reads a streamed chat chunk in one pass and copies the fields a reply needs into a `TextDelta`.
 * `Reader` walks the JSON text and reports each key, value and bracket to `Scanner`, which keeps a
 * stack of the open containers and works out from its top and the last key what the next value is.
 * A false from either one ends the pass and comes back out of `DeltaScanner::scan`, so the caller
 * parses the chunk whole. The stack and the string buffers live in `DeltaScanner::State`, so their
 * memory serves the next chunk.
 */
#include "gateway/text_delta.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/utf8.hpp"

namespace qorvane::gateway {
namespace {

// Bounds the recursion of `Reader` as well, which asks the scanner before it goes a level down:
// with 256 containers open, the next bracket is refused.
constexpr size_t max_depth = 256;

/// What a scan uses from chunk to chunk.
struct Open {
  // `skipped` is a container whose content must still be valid JSON but is not kept; whatever
  // opens inside it is skipped too.
  enum class Frame { skipped, top, choices, choice, delta, calls, call, function } frame;
  size_t count = 0;   ///< of an array: the values read so far
  bool seen = false;  ///< of a delta, its calls; of a call, its function
};

}  // namespace

struct DeltaScanner::State {
  std::vector<Open> open;
  // Keys and values need a buffer each: the scanner still looks at the key, which may be a view of
  // this one, after the value's string has been read.
  std::string key_buffer;
  std::string text_buffer;
};

namespace {

/// Follows the reader's events down to `choices[0].delta`, and gives up at the first thing it does not know.
class Scanner {
 public:
  Scanner(TextDelta& delta, std::vector<Open>& open) : delta_(delta), open_(open) {}

  bool null() { return scalar(Kind::null, {}); }
  bool boolean(bool) { return scalar(Kind::other, {}); }
  bool number(std::string_view digits) { return scalar(Kind::number, digits); }
  bool string(std::string_view value) { return scalar(Kind::string, value); }
  bool start_object() { return open(true); }
  bool start_array() { return open(false); }
  bool end() { return close(); }

  bool key(std::string_view name) {
    key_ = name;
    return true;
  }

 private:
  using Frame = Open::Frame;
  enum class Kind { null, string, number, other };
  /// What the value at the current place is.
  enum class Role {
    skip,
    unknown,
    top,
    model,
    object,
    choices,
    choice,
    finish_reason,
    delta,
    text,
    absent_only,
    calls,
    call,
    index,
    call_field,
    function,
    other_field,
  };

  // Looks at the innermost open container, so it must be asked before the stack changes. For
  // `{"choices":[{"delta":{"content":"Hi"}}]}` the answers are `top`, `choices`, `choice`, `delta`
  // and `text` in turn.
  Role role() const {
    if (open_.empty()) return Role::top;
    const Open& here = open_.back();
    switch (here.frame) {
      case Frame::skipped:
        return Role::skip;
      case Frame::top:
        if (key_ == "model") return Role::model;
        if (key_ == "object") return Role::object;
        // A repeated key would mix two lists in one delta. `unknown` makes both `scalar` and
        // `open` give up.
        if (key_ == "choices") return seen_choices_ ? Role::unknown : Role::choices;
        if (key_ == "id" || key_ == "created" || key_ == "system_fingerprint") return Role::skip;
        // A gateway's own fields and errors are read whole.
        if (key_.starts_with('_') || key_ == "error") return Role::unknown;
        return Role::other_field;
      case Frame::choices:
        // `count` rises when a value ends, so it is 0 for the first choice alone. Later choices
        // are read past.
        return here.count == 0 ? Role::choice : Role::skip;
      case Frame::choice:
        if (key_ == "finish_reason") return Role::finish_reason;
        if (key_ == "delta") return seen_delta_ ? Role::unknown : Role::delta;
        return Role::skip;
      case Frame::delta:
        if (key_ == "content" || key_ == "reasoning_content" || key_ == "reasoning") return Role::text;
        if (key_ == "tool_calls") return here.seen ? Role::unknown : Role::calls;
        if (key_ == "reasoning_details") return Role::absent_only;
        return Role::skip;
      case Frame::calls:
        return Role::call;
      case Frame::call:
        if (key_ == "index") return Role::index;
        if (key_ == "id") return Role::call_field;
        if (key_ == "function") return here.seen ? Role::unknown : Role::function;
        // A call piece with a further field is given up rather than skipped, so that the field is
        // not lost. Unknown keys of a choice, a delta or a function are skipped.
        return key_ == "type" ? Role::skip : Role::unknown;
      case Frame::function:
        return key_ == "name" || key_ == "arguments" ? Role::call_field : Role::skip;
    }
    return Role::unknown;
  }

  std::string& text_field() {
    if (key_ == "content") return delta_.content;
    if (key_ == "reasoning_content") return delta_.reasoning_content;
    return delta_.reasoning;
  }

  std::string& call_field() {
    // There is a last call here: `open` appends it before it pushes the call's frame, and a
    // function's frame opens only inside a call.
    CallFragment& call = delta_.calls.back();
    if (key_ == "id") return call.id;
    return key_ == "name" ? call.name : call.arguments;
  }

  /// Notes a field beside the usual ones. Usage is read whole unless it is null.
  bool other_field(Kind kind) {
    if (key_ == "usage" && kind != Kind::null) return false;
    // A name that comes twice is listed once. It is copied, since `key_` is a view that does not
    // outlast the chunk.
    if (std::ranges::find(delta_.other_fields, key_) == delta_.other_fields.end())
      delta_.other_fields.emplace_back(key_);
    return true;
  }

  bool scalar(Kind kind, std::string_view value) {
    const Role here = role();
    switch (here) {
      case Role::skip:
        break;
      case Role::other_field:
        if (!other_field(kind)) return false;
        break;
      case Role::object:  // it marks a bare error object
        if (kind == Kind::string && value == "error") return false;
        break;
      case Role::model:
        // A model that is not a string leaves the field empty instead of ending the scan.
        delta_.model.assign(kind == Kind::string ? value : std::string_view());
        break;
      case Role::finish_reason:
      case Role::text:
      case Role::call_field: {
        if (kind != Kind::null && kind != Kind::string) return false;
        std::string& field = here == Role::finish_reason ? delta_.finish_reason
                             : here == Role::text        ? text_field()
                                                         : call_field();
        // Null comes with an empty `value`, so `"content":null` and `"content":""` give the same.
        // A repeated key keeps its last value.
        field.assign(value);
        break;
      }
      case Role::index: {
        int64_t index = 0;
        const char* begin = std::to_address(value.begin());
        const char* end = begin + value.size();
        if (kind != Kind::number) return false;
        const auto [stop, error] = std::from_chars(begin, end, index);
        // The whole number must be an integer that fits: `1.0` stops at the point and `1e0` at the
        // `e`, and both are refused.
        if (error != std::errc() || stop != end) return false;
        delta_.calls.back().index = index;
        break;
      }
      case Role::absent_only:
        if (kind != Kind::null) return false;
        break;
      case Role::delta:  // a delta of null holds nothing
      case Role::calls:
      case Role::function:
        if (kind != Kind::null) return false;
        // Null uses up the one permitted occurrence too, so a second `delta` after `"delta":null`
        // is refused.
        seen(here);
        break;
      default:
        // Reached by an unknown field and by a plain value where a container must stand, as in
        // `"choices":null` or `"choices":[null]`.
        return false;
    }
    counted();
    return true;
  }

  /// Marks a value that may come once.
  void seen(Role role) {
    if (role == Role::delta) {
      seen_delta_ = true;
    } else {
      // The back of the stack is still the parent, because `open` calls this before it pushes the
      // new frame. Each call thus has its own flag for its function.
      open_.back().seen = true;
    }
  }

  bool open(bool object) {
    if (open_.size() >= max_depth) return false;
    Frame frame = Frame::skipped;
    const Role here = role();
    switch (here) {
      case Role::skip:
      case Role::object:
        break;
      case Role::other_field:
        if (!other_field(Kind::other)) return false;
        break;
      case Role::model:
        delta_.model.clear();
        break;
      case Role::top:
        if (!object) return false;
        frame = Frame::top;
        break;
      case Role::choices:
        if (object) return false;
        seen_choices_ = true;
        frame = Frame::choices;
        break;
      case Role::choice:
        if (!object) return false;
        frame = Frame::choice;
        break;
      case Role::delta:
        if (!object) return false;
        seen(here);
        frame = Frame::delta;
        break;
      case Role::calls:
        if (object) return false;
        seen(here);
        frame = Frame::calls;
        break;
      case Role::call:
        if (!object) return false;
        // Added before any field is read, so that `index`, `id` and the function's parts have a
        // place to go. An empty `{}` still yields a fragment, with no index.
        delta_.calls.emplace_back();
        frame = Frame::call;
        break;
      case Role::function:
        if (!object) return false;
        seen(here);
        frame = Frame::function;
        break;
      default:
        return false;
    }
    open_.push_back({frame});
    return true;
  }

  bool close() {
    // `Reader` reports an end only after a start that was accepted, so the stack is not empty. The
    // pop comes first, so that the count goes to the parent.
    open_.pop_back();
    counted();
    return true;
  }

  void counted() {
    if (!open_.empty()) ++open_.back().count;
  }

  TextDelta& delta_;
  std::vector<Open>& open_;
  // Good from a key to the start of its value. After a nested object closes it is stale, but then
  // another key or an end follows, and the array frames do not consult it.
  std::string_view key_;
  bool seen_choices_ = false;
  bool seen_delta_ = false;
};

/// Reads strict JSON and tells the scanner what it meets. It gives up, as the scanner does, on what is rare in
/// a chunk and best left to the whole parse: a lone surrogate escape, a byte that is not UTF-8.
class Reader {
 public:
  Reader(std::string_view text, Scanner& scanner, DeltaScanner::State& buffers)
      : text_(text), scanner_(scanner), key_buffer_(buffers.key_buffer), text_buffer_(buffers.text_buffer) {}

  bool read() {
    if (!value()) return false;
    blanks();
    // Only blanks may follow the value: `{} {}` is refused.
    return at_ == text_.size();
  }

 private:
  void blanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
      ++at_;
    }
  }

  bool take(char c) {
    blanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  bool literal(std::string_view word) {
    // What follows the word is not looked at here. In `nullx` the `x` fails at the next step,
    // where a comma, a closing bracket or the end is due.
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool value() {
    blanks();
    if (at_ == text_.size()) return false;
    switch (text_[at_]) {
      case '{':
        return object();
      case '[':
        return array();
      case '"': {
        std::string_view text;
        return string(text_buffer_, text) && scanner_.string(text);
      }
      case 'n':
        return literal("null") && scanner_.null();
      case 't':
        return literal("true") && scanner_.boolean(true);
      case 'f':
        return literal("false") && scanner_.boolean(false);
      default: {
        const size_t start = at_;
        if (!number()) return false;
        const std::string_view digits = text_.substr(start, at_ - start);
        return within_range(digits) && scanner_.number(digits);
      }
    }
  }

  bool object() {
    ++at_;
    if (!scanner_.start_object()) return false;
    if (take('}')) return scanner_.end();
    do {
      blanks();
      std::string_view key;
      // After a comma a key must follow, so `{"a":1,}` is refused here; in an array, `[1,]` fails
      // in `value`.
      if (at_ == text_.size() || text_[at_] != '"' || !string(key_buffer_, key) || !take(':')) return false;
      if (!scanner_.key(key) || !value()) return false;
    } while (take(','));
    return take('}') && scanner_.end();
  }

  bool array() {
    ++at_;
    if (!scanner_.start_array()) return false;
    if (take(']')) return scanner_.end();
    do {
      if (!value()) return false;
    } while (take(','));
    return take(']') && scanner_.end();
  }

  bool digits() {
    const size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  bool number() {
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (at_ < text_.size() && text_[at_] == '0') {
      // A leading zero stands alone: of `01` only the `0` is taken, and the caller then stumbles
      // on the `1`.
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  /// Whether the number has a finite value, as the whole parse demands.
  static bool within_range(std::string_view digits) {
    // An integer this short is finite without a conversion. The others go through `strtod`, which
    // needs a terminated copy; `1e999` becomes infinity and is refused.
    if (digits.size() < 16 && digits.find_first_of(".eE") == std::string_view::npos) return true;
    const std::string text(digits);
    return std::isfinite(std::strtod(text.c_str(), nullptr));
  }

  /// The code unit of the `\\uXXXX` escape at `at_`, which it passes.
  std::optional<unsigned> unit() {
    unsigned code = 0;
    if (at_ + 6 > text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u') return std::nullopt;
    const char* first = text_.data() + at_ + 2;
    const auto [end, error] = std::from_chars(first, first + 4, code, 16);
    if (error != std::errc() || end != first + 4) return std::nullopt;
    at_ += 6;
    return code;
  }

  /// The string that opens at `at_`: a view of the text itself when it holds no escape, else of `buffer`.
  bool string(std::string& buffer, std::string_view& out) {
    ++at_;
    bool plain = true;  // only ASCII so far
    bool escaped_any = false;
    while (true) {
      const size_t run = at_;
      // Gathers the bits of the whole run, so one test tells whether any byte was beyond ASCII.
      // Only then is the UTF-8 check paid for.
      unsigned char bits = 0;
      while (at_ < text_.size() && text_[at_] != '"' && text_[at_] != '\\' &&
             static_cast<unsigned char>(text_[at_]) >= 0x20) {
        bits |= static_cast<unsigned char>(text_[at_]);
        ++at_;
      }
      plain = plain && bits < 0x80;
      if (at_ == text_.size() || static_cast<unsigned char>(text_[at_]) < 0x20) return false;
      if (text_[at_] == '"' && !escaped_any) {
        out = text_.substr(run, at_ - run);
        ++at_;
        return plain || is_valid_utf8(out);
      }
      // Cleared at the first escape only; later runs and escapes add to it. For `"a\nb"` it takes
      // `a`, the line feed, then `b`, and `out` becomes a view of it.
      if (!escaped_any) buffer.clear();
      escaped_any = true;
      buffer.append(text_.substr(run, at_ - run));
      if (text_[at_] == '"') {
        ++at_;
        out = buffer;
        return plain || is_valid_utf8(out);
      }
      if (at_ + 1 >= text_.size()) return false;
      const char escaped = text_[at_ + 1];
      if (escaped == 'u') {
        const auto first = unit();
        if (!first) return false;
        unsigned code = *first;
        if ((code & 0xF800) == 0xD800) {
          const auto second = code < 0xDC00 ? unit() : std::nullopt;
          if (!second || (*second & 0xFC00) != 0xDC00) return false;
          code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
        }
        // `plain` may stay true here although the character may be beyond ASCII: no surrogate gets
        // this far, so what is appended is valid UTF-8.
        append_utf8(buffer, code);
        continue;
      }
      // The two strings match by position: `n` is at 5 in `from`, and a line feed is at 5 in `to`.
      static constexpr std::string_view from = "\"\\/bfnrt";
      static constexpr std::string_view to = "\"\\/\b\f\n\r\t";
      const size_t which = from.find(escaped);
      if (which == from.npos) return false;
      buffer += to[which];
      at_ += 2;
    }
  }

  // The first byte tells the length and each later one carries six bits: 0xE9 becomes 0xC3 0xA9.
  // Expects a code point that is no surrogate, as `string` ensures.
  static void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::string_view text_;
  size_t at_ = 0;
  Scanner& scanner_;
  std::string& key_buffer_;
  std::string& text_buffer_;
};

}  // namespace

DeltaScanner::DeltaScanner() : state_(std::make_unique<State>()) {}
// Defined here because the header only declares `State`, and the `unique_ptr` needs the full type
// to delete it.
DeltaScanner::~DeltaScanner() = default;

bool DeltaScanner::scan(std::string_view chunk, TextDelta& delta) {
  for (std::string* field :
       {&delta.model, &delta.finish_reason, &delta.content, &delta.reasoning_content, &delta.reasoning}) {
    // The strings are emptied one by one, not replaced with a new delta, so that they keep their
    // memory.
    field->clear();
  }
  delta.calls.clear();
  delta.other_fields.clear();
  // A chunk that was given up leaves its open containers behind, and the next one would be read as
  // if inside them. The flags and the key start afresh with the new `Scanner`.
  state_->open.clear();
  Scanner scanner(delta, state_->open);
  return Reader(chunk, scanner, *state_).read();
}

std::optional<TextDelta> scan_text_delta(std::string_view chunk) {
  TextDelta delta;
  if (!DeltaScanner().scan(chunk, delta)) return std::nullopt;
  return delta;
}

}  // namespace qorvane::gateway
