/*
 * Implements the JSON value's construction, lenient reading, editing and comparison over a single
 * variant. Readers get at the variant through typed accessors that return a shared empty value on
 * a type mismatch, so lookups can be chained without checks. Writers go through mutable_items and
 * mutable_members, which replace a value of another type with an empty container. Objects are
 * vectors of members in insertion order, so key lookup is a linear scan.
 */
#include "base/json.hpp"

#include <ostream>

#include "base/text.hpp"

namespace qorvane {
namespace {

template <class T>
const T& nothing() {
  // One constant for each type, alive until the program ends, so readers can return a reference
  // even when there is nothing to refer to.
  static const T value{};
  return value;
}

/// The alternative of that type, or an empty value of it.
template <class T, class Variant>
const T& held(const Variant& value) {
  const T* found = std::get_if<T>(&value);
  return found ? *found : nothing<T>();
}

}  // namespace

Json::Json() = default;
Json::Json(std::nullptr_t) {}
Json::Json(Flag flag) : value_(flag.value) {}
Json::Json(Whole whole) : value_(whole.value) {}
Json::Json(double value) : value_(value) {}
Json::Json(const char* text) : value_(std::string(text)) {}
Json::Json(std::string text) : value_(std::move(text)) {}
Json::Json(std::string_view text) : value_(std::string(text)) {}
Json::Json(Array items) : value_(std::move(items)) {}
Json::Json(const std::vector<std::string>& items) : value_(Array(items.begin(), items.end())) {}
Json::Json(const Json& other) = default;
Json::Json(Json&& other) noexcept = default;
Json::~Json() = default;

// The parameter is already a value of its own when `value_` is replaced, so assigning a value one
// of its own members works.
Json& Json::operator=(Json other) noexcept {
  value_ = std::move(other.value_);
  return *this;
}

Json Json::object(std::initializer_list<Member> members) { return from_members(Object(members)); }
Json Json::array(std::initializer_list<Json> items) { return Array(items); }

// Keys are not checked. A repeated key would stay as two members, of which `find` sees the first.
Json Json::from_members(Object members) {
  Json object;
  object.value_ = std::move(members);
  return object;
}

bool Json::is_null() const { return std::holds_alternative<std::monostate>(value_); }
bool Json::is_bool() const { return std::holds_alternative<bool>(value_); }
bool Json::is_int() const { return std::holds_alternative<int64_t>(value_); }
bool Json::is_float() const { return std::holds_alternative<double>(value_); }
bool Json::is_number() const { return is_int() || is_float(); }
bool Json::is_string() const { return std::holds_alternative<std::string>(value_); }
bool Json::is_array() const { return std::holds_alternative<Array>(value_); }
bool Json::is_object() const { return std::holds_alternative<Object>(value_); }

std::string_view Json::type_name() const {
  // The order has to match the alternatives of the variant, since its index picks the name: an
  // int64_t is at 2, "integer".
  constexpr std::string_view names[] = {"null", "boolean", "integer", "number", "string", "array", "object"};
  return names[value_.index()];
}

const std::string& Json::str() const { return held<std::string>(value_); }
std::string Json::str_or(std::string_view fallback) const { return or_default(str(), fallback); }
bool Json::as_bool(bool fallback) const { return is_bool() ? std::get<bool>(value_) : fallback; }

int64_t Json::as_int(int64_t fallback) const {
  if (is_int()) return std::get<int64_t>(value_);
  if (!is_float() || std::isnan(as_double())) return fallback;
  // Converting a double outside the range of int64_t is undefined, so it is clamped first: 1e300
  // gives 9000000000000000000, and -2.7 gives -2.
  return static_cast<int64_t>(std::clamp(as_double(), -9e18, 9e18));
}

double Json::as_double(double fallback) const {
  if (is_float()) return std::get<double>(value_);
  return is_int() ? static_cast<double>(std::get<int64_t>(value_)) : fallback;
}

// Each reader gives its empty value for a type not its own, so just the term for the held type can
// be true.
bool Json::truthy() const { return as_bool() || as_double() != 0 || !str().empty() || size() != 0; }

std::optional<int64_t> Json::to_int() const {
  if (is_number()) return as_int();
  if (is_bool()) return as_bool() ? 1 : 0;
  // Null, arrays and objects reach the parser as an empty text.
  return parse_int(str());
}

std::optional<double> Json::to_double() const {
  if (is_number()) return as_double();
  if (is_bool()) return as_bool() ? 1 : 0;
  return parse_double(str());
}

std::string Json::text() const { return is_string() || is_null() ? str() : dump(); }

std::string Json::literal() const {
  if (is_null()) return "None";
  if (is_bool()) return as_bool() ? "True" : "False";
  if (is_string()) return quote_literal(str());
  if (is_number()) return dump();
  // A value is an array or an object, never both, so at most one of the two loops adds parts.
  Strings parts;
  for (const Json& entry : items()) parts.push_back(entry.literal());
  for (const auto& [key, value] : members()) parts.push_back(quote_literal(key) + ": " + value.literal());
  return is_array() ? "[" + join(parts, ", ") + "]" : "{" + join(parts, ", ") + "}";
}

const Json::Array& Json::items() const { return held<Array>(value_); }
const Json::Object& Json::members() const { return held<Object>(value_); }

std::vector<std::string> Json::strings() const {
  Strings out;
  for (const Json& entry : items()) {
    if (entry.is_string()) out.push_back(entry.str());
  }
  return out;
}

std::vector<std::string> Json::keys() const {
  Strings out;
  for (const auto& member : members()) out.push_back(member.first);
  return out;
}

// At least one of the two is always empty, so the sum is the count of the other.
size_t Json::size() const { return items().size() + members().size(); }
bool Json::empty() const {
  if (is_string()) return str().empty();
  return (is_null() || is_array() || is_object()) && size() == 0;
}
// A negative index arrives here as a huge size_t and so gives null, like any index past the end.
const Json& Json::item(size_t index) const { return index < items().size() ? items()[index] : nothing<Json>(); }

const Json& Json::operator[](std::string_view key) const {
  const Json* found = find(key);
  return found ? *found : nothing<Json>();
}

const Json* Json::find(std::string_view key) const {
  for (const auto& [name, value] : members()) {
    if (name == key) return &value;
  }
  return nullptr;
}

// Without as_const this would call itself for ever. The cast is sound because this object is not
// const.
Json* Json::find(std::string_view key) { return const_cast<Json*>(std::as_const(*this).find(key)); }

Json& Json::set(std::string_view key, Json value) {
  // `value` was taken by value, so it stays valid when a new member moves the others in memory,
  // even if it was copied from one of them.
  slot(key) = std::move(value);
  return *this;
}

Json& Json::slot(std::string_view key) {
  // On a value that is not an object `find` gives null, and the next line then turns it into an
  // object, dropping what it held.
  if (Json* found = find(key)) return *found;
  return mutable_members().emplace_back(std::string(key), Json()).second;
}

Json& Json::merge(const Json& other) {
  // Makes this an object even when `other` has no members to set.
  mutable_members();
  for (const auto& [key, value] : other.members()) set(key, value);
  return *this;
}

bool Json::erase(std::string_view key) {
  const auto found = std::ranges::find(members(), key, &Member::first);
  if (found == members().end()) return false;
  // A key was found, so this is an object already: the call converts nothing, and `found` still
  // points into the same vector.
  mutable_members().erase(found);
  return true;
}

Json Json::take(std::string_view key) {
  Json* found = find(key);
  // Moves the value out before `erase` removes the member; when the key is missing, `erase`
  // changes nothing.
  Json value = found ? std::move(*found) : Json();
  erase(key);
  return value;
}

void Json::push_back(Json item) { mutable_items().push_back(std::move(item)); }
Json::Array& Json::mutable_items() { return is_array() ? std::get<Array>(value_) : value_.emplace<Array>(); }
Json::Object& Json::mutable_members() { return is_object() ? std::get<Object>(value_) : value_.emplace<Object>(); }

bool Json::operator==(const Json& other) const {
  if (value_.index() != other.value_.index())
    return is_number() && other.is_number() && as_double() == other.as_double();
  if (!is_object()) return value_ == other.value_;
  // With equal sizes and distinct keys, finding each of our members in `other` is enough; no
  // search the other way is needed.
  return size() == other.size() && std::ranges::all_of(members(), [&](const Member& member) {
           const Json* theirs = other.find(member.first);
           return theirs && *theirs == member.second;
         });
}

std::ostream& operator<<(std::ostream& out, const Json& value) { return out << value.dump(); }

}  // namespace qorvane
