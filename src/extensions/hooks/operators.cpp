#include "extensions/hooks/operators.hpp"

#include <cmath>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane::extensions::hooks {
namespace {

[[noreturn]] void mismatch() { throw ValueError("unsupported operand"); }

template <class T>
T required(std::optional<T> value) {
  if (!value) mismatch();
  return *value;
}

bool is_whole(const Json& value) { return value.is_int() || value.is_bool(); }
bool is_numeric(const Json& value) { return value.is_number() || value.is_bool(); }
double number_of(const Json& value) { return required(is_numeric(value) ? value.to_double() : std::nullopt); }

const std::string& text_of(const Json& value) {
  if (!value.is_string()) mismatch();
  return value.str();
}

double calculate_numbers(char operation, double left, double right) {
  if (operation == '+') return left + right;
  if (operation == '-') return left - right;
  if (operation == '*') return left * right;
  if (right == 0) throw ValueError("division by zero");
  return operation == '/' ? left / right : left - std::floor(left / right) * right;
}

}  // namespace

Json calculate(char operation, const Json& left, const Json& right) {
  const Json result = calculate_numbers(operation, number_of(left), number_of(right));
  return operation != '/' && is_whole(left) && is_whole(right) ? Json(result.as_int()) : result;
}

bool compare(std::string_view operation, const Json& left, const Json& right) {
  if (operation.ends_with("in")) return contains(text_of(right), text_of(left)) == (operation == "in");
  const bool numeric = is_numeric(left) && is_numeric(right);
  if (operation == "==" || operation == "!=") {
    return (numeric ? number_of(left) == number_of(right) : left == right) == (operation == "==");
  }
  const std::partial_ordering order = numeric ? number_of(left) <=> number_of(right) : text_of(left) <=> text_of(right);
  if (order == 0) return operation.ends_with('=');
  return operation.starts_with('<') ? order < 0 : order > 0;
}

Json apply_function(std::string_view name, const Json& argument) {
  if (name == "len") return char_count(text_of(argument));
  if (name == "str") return argument.is_string() ? argument.str() : argument.literal();
  if (name == "bool") return argument.truthy();
  if (name == "int") return required(argument.is_string() ? parse_int(argument.str()) : argument.to_int());
  if (name == "float") return required(argument.to_double());
  throw ValueError("unknown function");
}

bool is_instance(const Json& value, std::string_view type) {
  if (type == "str") return value.is_string();
  if (type == "int") return is_whole(value);
  if (type == "float") return value.is_float();
  if (type == "bool") return value.is_bool();
  throw ValueError("unknown type");
}

}  // namespace qorvane::extensions::hooks
