/*
 * Answers from the value's own content where it is Json and the question allows it, and otherwise
 * hands the value to the interpreter, which the first such call starts.
 */
#include "script/value.hpp"

#include "base/utf8.hpp"
#include "script/host.hpp"
#include "script/interpreter.hpp"

namespace qorvane::script {
namespace {

Value builtin(std::string_view name, const Value::List& arguments) {
  return imported("builtins", name).call(arguments);
}

}  // namespace

// The shared null also stands for lists, functions and objects, so callers that must tell these
// from None check the variant first.
const Json& Value::plain() const {
  static const Json null;
  const Json* data = std::get_if<Json>(&content_);
  return data ? *data : null;
}

bool Value::is_none() const { return std::holds_alternative<Json>(content_) && plain().is_null(); }

Json Value::json() const {
  // Texts go through `text` because they can hold bytes that are not UTF-8.
  if (plain().is_string()) return text();
  return std::holds_alternative<Json>(content_) ? plain() : interpreter().json(*this);
}

std::string Value::text() const {
  // Other data takes Python's spelling too: true becomes "True".
  return decode_lossy(plain().is_string() ? plain().str() : builtin("str", {*this}).plain().str());
}

bool Value::truthy() const {
  return (std::holds_alternative<Json>(content_) ? *this : builtin("bool", {*this})).plain().truthy();
}

bool Value::callable() const {
  return !std::holds_alternative<Json>(content_) && builtin("callable", {*this}).truthy();
}

bool Value::is_sequence() const { return imported("_host", "is_sequence").call({*this}).truthy(); }

Value::List Value::items() const { return interpreter().items(*this); }

// The null arrives as `getattr`'s default, None; it covers AttributeError alone, so anything else
// a property raises is thrown.
Value Value::attr(std::string_view name) const { return builtin("getattr", {*this, name, nullptr}); }

Value Value::call(const List& arguments) const { return interpreter().call(*this, arguments); }

}  // namespace qorvane::script
