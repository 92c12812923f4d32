#include "gateway/text_delta.hpp"

#include <nlohmann/json.hpp>
#include <vector>

namespace qorvane::gateway {
namespace {

constexpr size_t max_depth = 256;

/// Follows the parser's events down to `choices[0].delta`, and gives up at the first thing it does not know.
class Scanner {
 public:
  TextDelta delta;

  bool null() { return scalar(Kind::null, nullptr); }
  bool boolean(bool) { return scalar(Kind::other, nullptr); }
  bool number_integer(int64_t) { return scalar(Kind::other, nullptr); }
  bool number_unsigned(uint64_t) { return scalar(Kind::other, nullptr); }
  bool number_float(double, const std::string&) { return scalar(Kind::other, nullptr); }
  bool string(std::string& value) { return scalar(Kind::string, &value); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::json::exception&) { return false; }

  bool key(std::string& name) {
    key_ = std::move(name);
    return true;
  }

 private:
  enum class Kind { null, string, other };
  enum class Frame { skipped, top, choices, choice, delta };
  /// What the value at the current place is.
  enum class Role { skip, unknown, top, model, object, choices, choice, finish_reason, delta, text, absent_only };

  struct Open {
    Frame frame;
    size_t count = 0;  ///< of an array: the values read so far
  };

  Role role() const {
    if (open_.empty()) return Role::top;
    const Open& here = open_.back();
    switch (here.frame) {
      case Frame::skipped:
        return Role::skip;
      case Frame::top:
        if (key_ == "model") return Role::model;
        if (key_ == "object") return Role::object;
        if (key_ == "choices") return seen_choices_ ? Role::unknown : Role::choices;
        if (key_ == "id" || key_ == "created" || key_ == "system_fingerprint") return Role::skip;
        return Role::unknown;
      case Frame::choices:
        return here.count == 0 ? Role::choice : Role::skip;
      case Frame::choice:
        if (key_ == "finish_reason") return Role::finish_reason;
        if (key_ == "delta") return seen_delta_ ? Role::unknown : Role::delta;
        return Role::skip;
      case Frame::delta:
        if (key_ == "content" || key_ == "reasoning_content" || key_ == "reasoning") return Role::text;
        if (key_ == "tool_calls" || key_ == "reasoning_details") return Role::absent_only;
        return Role::skip;
    }
    return Role::unknown;
  }

  std::string* text_field() {
    if (key_ == "content") return &delta.content;
    if (key_ == "reasoning_content") return &delta.reasoning_content;
    return &delta.reasoning;
  }

  bool scalar(Kind kind, std::string* value) {
    const Role here = role();
    switch (here) {
      case Role::skip:
        break;
      case Role::object:  // it marks a bare error object
        if (kind == Kind::string && *value == "error") return false;
        break;
      case Role::model:
        delta.model = kind == Kind::string ? std::move(*value) : std::string();
        break;
      case Role::finish_reason:
      case Role::text: {
        if (kind == Kind::other) return false;
        std::string& field = here == Role::finish_reason ? delta.finish_reason : *text_field();
        field = kind == Kind::string ? std::move(*value) : std::string();
        break;
      }
      case Role::absent_only:
        if (kind != Kind::null) return false;
        break;
      case Role::delta:  // a delta of null holds nothing
        if (kind != Kind::null) return false;
        seen_delta_ = true;
        break;
      default:
        return false;
    }
    counted();
    return true;
  }

  bool open(bool object) {
    if (open_.size() >= max_depth) return false;
    Frame frame = Frame::skipped;
    switch (role()) {
      case Role::skip:
      case Role::object:
        break;
      case Role::model:
        delta.model.clear();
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
        seen_delta_ = true;
        frame = Frame::delta;
        break;
      default:
        return false;
    }
    open_.push_back({frame});
    return true;
  }

  bool close() {
    open_.pop_back();
    counted();
    return true;
  }

  void counted() {
    if (!open_.empty()) ++open_.back().count;
  }

  std::vector<Open> open_;
  std::string key_;
  bool seen_choices_ = false;
  bool seen_delta_ = false;
};

}  // namespace

std::optional<TextDelta> scan_text_delta(std::string_view chunk) {
  // The parser takes a NUL byte for the end of its input.
  if (chunk.find('\0') != chunk.npos) return std::nullopt;
  Scanner scanner;
  if (!nlohmann::json::sax_parse(chunk, &scanner)) return std::nullopt;
  return std::move(scanner.delta);
}

}  // namespace qorvane::gateway
