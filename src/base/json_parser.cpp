#include <charconv>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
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

bool read_into(Builder& builder, std::string_view text) {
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

}  // namespace

Json Json::parse(std::string_view text) {
  Builder builder;
  if (read_into(builder, text)) return std::move(builder.result);
  if (!builder.error_position) throw JsonError("Invalid JSON: nested too deeply");
  const std::string_view before = text.substr(0, std::max<size_t>(*builder.error_position, 1) - 1);
  throw JsonError(fmt::format("Invalid JSON: line {} column {}", count_of(before, "\n") + 1,
                              char_count(before.substr(before.rfind('\n') + 1)) + 1));
}

std::optional<Json> Json::try_parse(std::string_view text) {
  Builder builder;
  if (!read_into(builder, text)) return std::nullopt;
  return std::optional<Json>(std::in_place, std::move(builder.result));
}

}  // namespace qorvane
