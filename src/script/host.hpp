#pragma once

#include <map>
#include <string>

#include "base/files.hpp"
#include "base/scope.hpp"
#include "script/value.hpp"

/// The embedded Python interpreter. It is loaded when user code first has to run; where that is not
/// possible, whatever needs it throws a ScriptError that says so.
///
/// Nothing here reads a source file: callers hand over the bytes that the user approved.
namespace qorvane::script {

struct Source {
  Path file;  ///< its `__file__`, and the name in traces
  std::string bytes;
};

/// Runs the source in a fresh namespace, whose names are the result's attributes.
Value run_source(const Source& source);

struct ModuleSpec {
  std::string name;
  Source entry;
  /// The content of the files in and below the entry's directory, by real path. Imports from there
  /// are served from these alone: no cached bytecode, no link, nothing added since.
  std::map<std::string, std::string> files;
  /// Whether the directory stands first on the search path while the entry runs. Either way, its
  /// files can be imported as the module's own sub-modules.
  bool on_search_path = false;
};
/// Enters the module in the module table and runs it. A failure leaves nothing of it behind.
Value load_module(const ModuleSpec& spec);
/// Forgets the module and whatever was imported from its directory. Never starts the interpreter or throws.
void discard_module(const std::string& name);

/// Makes a function available to the modules under `data/python`, which call it as `native(name, ...)`.
/// Never starts the interpreter.
void provide(const std::string& name, Value::Function function);
/// A member of one of those modules, or of the standard library.
Value imported(std::string_view module, std::string_view name);

/// Until the scope ends, Ctrl+C raises KeyboardInterrupt in the Python code that this thread runs.
ScopeExit interruptible();

}  // namespace qorvane::script
