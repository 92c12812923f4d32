#include "script/host.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "base/data.hpp"
#include "base/env.hpp"
#include "base/locked.hpp"
#include "base/memory_file.hpp"
#include "base/shaped_run.hpp"
#include "base/signals.hpp"
#include "script/interpreter.hpp"

namespace qorvane::script {
namespace {

using Arguments = Value::List;

std::atomic<Interpreter*> running = nullptr;

Locked<std::map<std::string, Value::Function>>& provided() {
  static Locked<std::map<std::string, Value::Function>> functions;
  return functions;
}

Value::Function find_provided(const std::string& name) {
  const auto functions = provided().lock();
  const auto found = functions->find(name);
  return found == functions->end() ? nullptr : found->second;
}

Value call_provided(const Arguments& arguments) {
  const std::string& name = arguments.at(0).plain().str();
  const Value::Function function = find_provided(name);
  if (!function) throw ScriptError("NotImplementedError", name + " is not available in this session");
  return function({arguments.begin() + 1, arguments.end()});
}

/// `os.environ` is a view of these, so that both sides see one environment, under its one lock.
void provide_environment() {
  provide("environment.get", [](const Arguments& a) { return Value(env::find(a.at(0).plain().str())); });
  provide("environment.names", [](const Arguments&) {
    Json names = Json::array();
    for (const auto& [name, value] : env::snapshot()) names.push_back(name);
    return Value(names);
  });
  provide("environment.set", [](const Arguments& a) {
    const std::string& name = a.at(0).plain().str();
    a.at(1).is_none() ? env::unset(name) : env::set(name, a[1].plain().str());
    return Value();
  });
}

/// Asked by the import hook of the program's own Python folder: to vouch for a file or folder of it before Python
/// looks into it, and for a module's source, which is compiled from the bytes read here (none where they could not
/// be read as vouched for), never from the file again.
void provide_data_vouching() {
  provide("data.vouch", [](const Arguments& a) {
    const Path path(a.at(0).plain().str());
    if (is_within(path, data_path("python"))) vouch_for_data(path);
    return Value();
  });
  provide("data.read", [](const Arguments& a) {
    const Path path(a.at(0).plain().str());
    if (!is_within(path, data_path("python"))) return Value();
    std::optional<std::string> bytes = read_vouched_data(path);
    return bytes ? Value(std::move(*bytes)) : Value();
  });
}

/// Global symbols, because Python's own binary modules expect to find the interpreter's. The module and its support
/// code are loaded from the bytes that were read as the install holds them, never from their paths again: the module
/// from a sealed copy, which no process can write, as one of the install's could be written in place.
Interpreter& start() {
  const Path module = absolute_path(executable_path().parent_path() / "../lib/qorvane/python_host.so");
  // The copy stays open for as long as the module stays loaded, under a name that the account's other processes
  // can open as well: a sanitizer's symbolizer or a debugger reads the module by the name it was loaded under.
  static const Fd sealed = sealed_memory_file("python_host.so", vouched_data_bytes(module));
  if (!sealed) throw Error("the interpreter's module could not be copied: " + module.native());
  vouch_for_data(data_path("python"));
  const std::string support = vouched_data_bytes(data_path("python/_host.py"));
  void* handle = dlopen(fmt::format("/proc/{}/fd/{}", ::getpid(), sealed.get()).c_str(), RTLD_NOW | RTLD_GLOBAL);
  void* entry = handle ? dlsym(handle, start_symbol) : nullptr;
  if (!entry) throw Error(dlerror());
  Interpreter& python = [&]() -> Interpreter& {
    const ShapedRun shaped;  // what the user's site folder runs as the interpreter starts
    return *reinterpret_cast<StartFunction*>(entry)(data_path("python").c_str(), support.data(), support.size());
  }();
  provide_environment();
  provide_data_vouching();
  const bool has_console = find_provided("console.write") != nullptr;
  python.call(python.imported("_host", "attach"), {Value::function(call_provided), has_console});
  return python;
}

Value source_arguments(const Source& source) { return Value::list({source.file.string(), source.bytes}); }

}  // namespace

Interpreter& interpreter() {
  static const std::string failure = []() -> std::string {
    try {
      running = &start();
      return "";
    } catch (const std::exception& error) {
      if (const auto report = find_provided("console.unavailable")) report({error.what()});
      return "Python support is not available";
    }
  }();
  if (!running) throw ScriptError("ImportError", failure);
  return *running;
}

Value run_source(const Source& source) { return imported("_loader", "run_source").call({source_arguments(source)}); }

Value load_module(const ModuleSpec& spec) {
  Value::Dict sources;
  for (const auto& [path, bytes] : spec.files) {
    if (path.ends_with(".py")) sources.emplace_back(path, bytes);
  }
  return imported("_loader", "load_module")
      .call({spec.name, source_arguments(spec.entry), Value::dict(std::move(sources)), spec.on_search_path});
}

void discard_module(const std::string& name) {
  if (running) best_effort("discard a script module", [&] { imported("_loader", "discard_module").call({name}); });
}

void provide(const std::string& name, Value::Function function) {
  provided().lock()->insert_or_assign(name, std::move(function));
}

Value imported(std::string_view module, std::string_view name) { return interpreter().imported(module, name); }

ScopeExit interruptible() {
  return on_signal(SIGINT, [thread = pthread_self()] {
    if (Interpreter* python = running) python->interrupt(thread);
  });
}

}  // namespace qorvane::script
