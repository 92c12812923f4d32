#pragma once

#include <string>
#include <type_traits>

#include "script/host.hpp"

/// A short way to write the functions that Python calls.
namespace qorvane::extensions {

/// The arguments of one call.
class Args {
 public:
  Args(const script::Value::List& values) : values_(values) {}
  /// None for one that was not given.
  script::Value operator[](size_t index) const { return index < values_.size() ? values_[index] : script::Value(); }
  /// As text; "" for None.
  std::string text(size_t index) const { return (*this)[index].is_none() ? "" : (*this)[index].text(); }

 private:
  const script::Value::List& values_;
};

/// `body` takes Args and returns nothing, or something that a Value can be made of.
template <class Body>
script::Value::Function adapt(Body body) {
  return [body = std::move(body)](const script::Value::List& arguments) -> script::Value {
    if constexpr (std::is_void_v<decltype(body(arguments))>) {
      body(arguments);
      return {};
    } else {
      return body(arguments);
    }
  };
}

script::Value function_of(auto body) { return script::Value::function(adapt(std::move(body))); }
void expose(const std::string& name, auto body) { script::provide(name, adapt(std::move(body))); }

}  // namespace qorvane::extensions
