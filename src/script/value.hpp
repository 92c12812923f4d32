#pragma once

#include <any>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace qorvane::script {

/// What Python code raised, `SystemExit` included. The kind is the name of the exception's class.
class ScriptError : public Error {
 public:
  ScriptError(std::string kind, const std::string& message, std::string trace = {})
      : Error(message), kind_(std::move(kind)), trace_(std::move(trace)) {}
  std::string_view kind() const override { return kind_; }
  /// Where it happened: the last three frames at most.
  const std::string& trace() const { return trace_; }

 private:
  std::string kind_;
  std::string trace_;
};

/// A value on its way to or from Python: data, one of our functions, or a handle of a live object.
///
/// Any thread may use one. Whatever touches a live object waits for the interpreter lock, throws
/// ScriptError for what Python raises, and `Interrupted` for a KeyboardInterrupt.
class Value {
 public:
  using List = std::vector<Value>;
  using Dict = std::vector<std::pair<std::string, Value>>;
  /// Callable from Python with positional arguments. It runs without the interpreter lock, and what it
  /// throws is raised there under the same kind.
  using Function = std::function<Value(const List& arguments)>;
  /// A reference to an object; only the interpreter's module can look inside.
  using Object = std::shared_ptr<void>;
  /// Something of ours that Python code can only hold and hand back.
  struct Opaque {
    std::any held;
  };
  /// From Python, None, booleans, numbers and texts arrive as Json and its other values as an Object.
  using Content = std::variant<Json, List, Dict, Function, Object, Opaque>;

  Value() = default;
  template <class Data>
    requires std::convertible_to<Data, Json>
  Value(Data&& data) : content_(std::in_place_type<Json>, std::forward<Data>(data)) {}
  static Value list(List items) { return of(std::move(items)); }
  static Value dict(Dict members) { return of(std::move(members)); }
  static Value function(Function body) { return of(std::move(body)); }
  static Value object(Object reference) { return of(std::move(reference)); }
  static Value opaque(std::any held) { return of(Opaque{std::move(held)}); }

  const Content& content() const { return content_; }
  /// The data, without asking Python: null for anything but data.
  const Json& plain() const;
  /// What `opaque` was given. Throws for any other value.
  template <class T>
  T held() const {
    return std::any_cast<T>(std::get<Opaque>(content_).held);
  }
  bool is_none() const;
  /// A deep copy as data. What has no JSON form becomes its text.
  Json json() const;
  /// As Python's `str`.
  std::string text() const;
  bool truthy() const;
  bool callable() const;
  /// Whether it is a list or a tuple.
  bool is_sequence() const;
  /// What iterating over it gives.
  List items() const;
  /// The attribute; None when it is missing.
  Value attr(std::string_view name) const;
  Value call(const List& arguments = {}) const;

 private:
  static Value of(Content content) {
    Value value;
    value.content_ = std::move(content);
    return value;
  }

  Content content_;
};

}  // namespace qorvane::script
