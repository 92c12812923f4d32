#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace qorvane {

QORVANE_ERROR(JsonError, ValueError);

/// How `Json::dump` writes. The default is one line with `", "` and `": "`.
struct JsonStyle {
  bool compact = false;  ///< no blank after "," and ":"
  int indent = 0;        ///< above 0: one item a line
  bool sorted = false;   ///< keys in code point order
  bool ascii = false;    ///< everything else as \uXXXX
};

/// A JSON value that keeps key order and tells integers from floats. Copies are deep.
///
/// Reading never fails and never inserts: a missing key or a wrong type gives null or the fallback.
///   reply["choices"][0]["text"].str()        Json::object({{"ok", true}, {"ids", Json::array({1, 2})}})
class Json {
 public:
  using Array = std::vector<Json>;
  using Member = std::pair<std::string, Json>;
  using Object = std::vector<Member>;

  Json();
  Json(std::nullptr_t);
  template <std::same_as<bool> T>
  Json(T value) : Json(Flag{value}) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Json(T value) : Json(Whole{static_cast<int64_t>(value)}) {}
  Json(double value);
  Json(const char* text);
  Json(std::string text);
  Json(std::string_view text);
  Json(Array items);
  Json(const std::vector<std::string>& items);
  template <class T>
  Json(const std::optional<T>& value) : Json(value ? Json(*value) : Json()) {}

  Json(const Json& other);
  Json(Json&& other) noexcept;
  Json& operator=(Json other) noexcept;
  ~Json();

  static Json object(std::initializer_list<Member> members = {});
  static Json array(std::initializer_list<Json> items = {});
  /// An object of members whose keys are known to differ.
  static Json from_members(Object members);

  /// Nesting is bounded; bad UTF-8 and lone surrogates become U+FFFD. Throws JsonError.
  static Json parse(std::string_view text);
  static std::optional<Json> try_parse(std::string_view text);
  static Json parse_or_null(std::string_view text) { return try_parse(text).value_or(Json()); }
  /// The offset of the byte at which the text stops being JSON; none when it parses, or nests too deeply.
  static std::optional<size_t> error_offset(std::string_view text);
  std::string dump(const JsonStyle& style = {}) const;
  /// Appends what `dump` gives to `out`, which spares a copy of a large value.
  void dump_to(std::string& out, const JsonStyle& style = {}) const;
  /// The length of what `dump` gives, in code points, counted without writing it.
  size_t dump_chars(const JsonStyle& style = {}) const;
  std::string compact() const { return dump({.compact = true}); }
  std::string pretty() const { return dump({.indent = 2}); }

  bool is_null() const;
  bool is_bool() const;
  bool is_int() const;
  bool is_float() const;
  bool is_number() const;
  bool is_string() const;
  bool is_array() const;
  bool is_object() const;
  /// "null", "boolean", "integer", "number", "string", "array" or "object".
  std::string_view type_name() const;

  /// The string, or "" for any other type.
  const std::string& str() const;
  /// The string, or `fallback` when it is empty or of another type.
  std::string str_or(std::string_view fallback) const;
  bool as_bool(bool fallback = false) const;
  /// A number, cut towards zero and held within range.
  int64_t as_int(int64_t fallback = 0) const;
  double as_double(double fallback = 0) const;
  /// False for null, false, zero and whatever is empty.
  bool truthy() const;
  /// Lenient readings, for values that a model or a person wrote: "3" and true count as numbers.
  std::optional<int64_t> to_int() const;
  std::optional<double> to_double() const;
  /// For showing: a string as it is, null as "", all else as JSON.
  std::string text() const;
  /// As a literal of the scripting language: None, True, 'text', [1, 2], {'a': 1}.
  std::string literal() const;

  /// The items of an array, the members of an object; empty for other types.
  const Array& items() const;
  const Object& members() const;
  /// The strings among an array's items.
  std::vector<std::string> strings() const;
  std::vector<std::string> keys() const;
  /// The number of items or members; 0 for other types.
  size_t size() const;
  /// Whether the value holds nothing: null, "", [] or {}. A number, a boolean or any other text is not empty.
  bool empty() const;

  const Json& operator[](std::string_view key) const;
  template <std::integral Index>
  const Json& operator[](Index index) const {
    return item(static_cast<size_t>(index));
  }
  bool has(std::string_view key) const { return find(key) != nullptr; }
  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);

  // Writing. A value of another type first becomes an empty object or array.

  /// Sets a member, which keeps its place when it exists. Returns this object.
  Json& set(std::string_view key, Json value);
  /// The member itself, added as null when missing. Adding another member invalidates it.
  Json& slot(std::string_view key);
  /// Sets every member of `other`. Returns this object.
  Json& merge(const Json& other);
  bool erase(std::string_view key);
  /// Removes a member and returns it; null when missing.
  Json take(std::string_view key);
  void push_back(Json item);
  Array& mutable_items();
  Object& mutable_members();

  /// Numbers compare by value, objects regardless of key order.
  bool operator==(const Json& other) const;

 private:
  struct Flag {
    bool value;
  };
  struct Whole {
    int64_t value;
  };
  explicit Json(Flag flag);
  explicit Json(Whole whole);
  const Json& item(size_t index) const;

  std::variant<std::monostate, bool, int64_t, double, std::string, Array, Object> value_;
};

std::ostream& operator<<(std::ostream& out, const Json& value);

}  // namespace qorvane
