#pragma once

#include <pthread.h>

#include <string_view>

#include "script/value.hpp"

/// What the program and the loadable module, which alone links Python, know of each other.
namespace qorvane::script {

/// Each operation takes the interpreter lock for itself.
class Interpreter {
 public:
  virtual ~Interpreter() = default;
  virtual Value imported(std::string_view module, std::string_view name) = 0;
  virtual Value call(const Value& callable, const Value::List& arguments) = 0;
  virtual Json json(const Value& value) = 0;
  virtual Value::List items(const Value& iterable) = 0;
  /// Raises KeyboardInterrupt in that thread.
  virtual void interrupt(pthread_t thread) = 0;
};

/// The module's one entry point, to be called once. `library` is the directory of our own Python modules, and
/// `support_source` the bytes of its `_host.py`, which the module runs as they are, never reading the file.
using StartFunction = Interpreter*(const char* library, const char* support_source, size_t support_size);
inline constexpr const char* start_symbol = "qorvane_start_python";

/// Loads and starts it at the first call. Throws ScriptError when that has failed.
Interpreter& interpreter();

}  // namespace qorvane::script
