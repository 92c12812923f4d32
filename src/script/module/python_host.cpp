// The loadable module: the only code that links Python. It converts values and errors in both directions.

#include <pybind11/pybind11.h>

#include <cmath>
#include <csignal>

#include "script/interpreter.hpp"

namespace qorvane::script {
namespace {

namespace py = pybind11;

constexpr int max_depth = 100;
/// Stands in for SIGINT, which belongs to the program.
constexpr int interrupt_signal = SIGURG;

/// Holds the interpreter lock, on any thread and however often.
class Acquired {
 public:
  Acquired() = default;
  Acquired(const Acquired&) = delete;
  ~Acquired() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_ = PyGILState_Ensure();
};

py::object checked(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object support(const char* name) { return py::module_::import("_host").attr(name); }

/// Bytes that are not UTF-8 survive the way there and back.
py::object text_to_python(std::string_view text) {
  return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
}

std::string encoded(py::handle text, const char* errors) {
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", errors);
  if (bytes) return py::reinterpret_steal<py::bytes>(bytes);
  PyErr_Clear();
  return py::bytes(checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "replace")));
}

/// No value for what is not None, a boolean, or a number that JSON can hold.
std::optional<Json> scalar_from_python(py::handle object) {
  if (object.is_none()) return Json();
  if (PyBool_Check(object.ptr())) return Json(object.ptr() == Py_True);
  if (PyLong_Check(object.ptr())) {
    int overflow = 0;
    const int64_t number = PyLong_AsLongLongAndOverflow(object.ptr(), &overflow);
    if (overflow == 0) return Json(number);
  } else if (PyFloat_Check(object.ptr())) {
    if (const double number = PyFloat_AsDouble(object.ptr()); std::isfinite(number)) return Json(number);
  }
  return std::nullopt;
}

Json json_from_python(py::handle object, int depth = 0) {
  if (depth > max_depth) throw ScriptError("ValueError", "the value is nested too deeply, or contains itself");
  if (auto scalar = scalar_from_python(object)) return std::move(*scalar);
  if (PyDict_Check(object.ptr())) {
    Json members = Json::object();
    for (const auto [key, value] : py::dict(checked(PyDict_Copy(object.ptr())))) {
      members.set(encoded(py::str(key), "replace"), json_from_python(value, depth + 1));
    }
    return members;
  }
  if (PyList_Check(object.ptr()) || PyTuple_Check(object.ptr()) || PyAnySet_Check(object.ptr())) {
    Json items = Json::array();
    for (const py::handle item : object) items.push_back(json_from_python(item, depth + 1));
    return items;
  }
  return encoded(py::str(object), "replace");
}

Value from_python(py::handle object) {
  if (PyUnicode_Check(object.ptr())) return encoded(object, "surrogateescape");
  if (auto scalar = scalar_from_python(object)) return std::move(*scalar);
  if (PyCapsule_IsValid(object.ptr(), "qorvane")) {
    return *static_cast<const Value*>(PyCapsule_GetPointer(object.ptr(), "qorvane"));
  }
  return Value::object({object.inc_ref().ptr(), [](void* reference) {
                          const Acquired lock;
                          Py_DECREF(static_cast<PyObject*>(reference));
                        }});
}

Value::List items_from_python(py::handle iterable) {
  Value::List items;
  for (const py::handle item : iterable) items.push_back(from_python(item));
  return items;
}

/// Lets Python own a value of ours. Dropping it may block, so that happens without the interpreter lock.
py::object capsule_of(Value value) {
  return checked(PyCapsule_New(new Value(std::move(value)), "qorvane", [](PyObject* capsule) {
    const auto* owned = static_cast<const Value*>(PyCapsule_GetPointer(capsule, "qorvane"));
    const py::gil_scoped_release unlocked;
    delete owned;
  }));
}

[[noreturn]] void raise(const py::object& exception) {
  PyErr_SetObject(py::type::of(exception).ptr(), exception.ptr());
  throw py::error_already_set();
}

Value call_ours(const Value::Function& function, const Value::List& arguments) {
  try {
    const py::gil_scoped_release unlocked;
    return function(arguments);
  } catch (const std::exception& error) {
    raise(support("exception_of")(text_to_python(error_kind(error)), text_to_python(error.what())));
  } catch (const Interrupted&) {
    raise(py::handle(PyExc_KeyboardInterrupt)());
  } catch (const ExitRequest& request) {
    raise(support("ExitRequest")(request.status));
  }
}

struct ToPython {
  py::object operator()(const Value& value) const { return std::visit(*this, value.content()); }

  py::object operator()(const Json& data) const {
    if (data.is_string()) return text_to_python(data.str());
    if (data.is_bool()) return py::bool_(data.as_bool());
    if (data.is_int()) return py::int_(data.as_int());
    if (data.is_float()) return py::float_(data.as_double());
    if (data.is_array()) return list_of(data.items());
    return data.is_object() ? dict_of(data.members()) : py::none();
  }
  py::object operator()(const Value::List& items) const { return list_of(items); }
  py::object operator()(const Value::Dict& members) const { return dict_of(members); }
  py::object operator()(const Value::Opaque& opaque) const { return capsule_of(Value::opaque(opaque.held)); }
  py::object operator()(const Value::Object& object) const {
    return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(object.get()));
  }
  py::object operator()(const Value::Function& function) const {
    return py::cpp_function([owner = capsule_of(Value::function(function))](const py::args& arguments) {
      const Value callee = from_python(owner);
      return ToPython{}(call_ours(std::get<Value::Function>(callee.content()), items_from_python(arguments)));
    });
  }

  py::object list_of(const auto& items) const {
    py::list list;
    for (const auto& item : items) list.append((*this)(item));
    return std::move(list);
  }
  py::object dict_of(const auto& members) const {
    py::dict dict;
    for (const auto& [key, value] : members) dict[text_to_python(key)] = (*this)(value);
    return std::move(dict);
  }
};
constexpr ToPython to_python;

[[noreturn]] void throw_ours(const py::error_already_set& error) {
  if (error.matches(PyExc_KeyboardInterrupt)) throw Interrupted{};
  Json described;
  try {
    if (error.matches(support("ExitRequest"))) throw ExitRequest{error.value().attr("args")[py::int_(0)].cast<int>()};
    described = json_from_python(support("describe")(error.value(), error.trace() ? error.trace() : py::none()));
  } catch (const py::error_already_set&) {
    throw ScriptError("RuntimeError", error.what());
  }
  throw ScriptError(described[0].str(), described[1].str(), described[2].str());
}

/// Runs work under the interpreter lock, and throws what Python raised as one of our errors.
template <class Work>
auto in_python(Work&& work) {
  const Acquired lock;
  try {
    return work();
  } catch (const py::error_already_set& error) {
    throw_ours(error);
  }
}

class Python final : public Interpreter {
 public:
  Value imported(std::string_view module, std::string_view name) override {
    return in_python(
        [&] { return from_python(py::module_::import(std::string(module).c_str()).attr(text_to_python(name))); });
  }
  Value call(const Value& callable, const Value::List& arguments) override {
    return in_python([&] { return from_python(support("call")(to_python(callable), to_python(arguments))); });
  }
  Json json(const Value& value) override {
    return in_python([&] { return json_from_python(to_python(value)); });
  }
  Value::List items(const Value& iterable) override {
    return in_python([&] { return items_from_python(to_python(iterable)); });
  }
  void interrupt(pthread_t thread) override {
    if (pthread_equal(thread, first_thread_)) {
      pthread_kill(thread, interrupt_signal);
    } else {
      const Acquired lock;
      PyThreadState_SetAsyncExc(thread, PyExc_KeyboardInterrupt);
    }
  }

 private:
  /// Python handles signals on this one alone. Unlike an exception, a signal also ends a blocking call.
  const pthread_t first_thread_ = pthread_self();
};

void require(PyStatus status) {
  if (PyStatus_Exception(status)) throw Error(status.err_msg ? status.err_msg : "the interpreter did not start");
}

/// Leaves signals, locale and standard streams to the program, and takes no search path from the
/// environment or the working directory.
void initialise() {
  PyPreConfig early;
  PyPreConfig_InitIsolatedConfig(&early);
  early.utf8_mode = 1;
  require(Py_PreInitialize(&early));

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.isolated = 0;
  config.user_site_directory = 1;
  config.write_bytecode = 0;
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, QORVANE_PYTHON);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  require(status);
}

/// Runs the support module from the bytes that the program read, under its own name, and only then puts the
/// program's folder on the search path: its finder, which that module installs, is in place before the first import
/// from the folder, and the module itself is never read from the folder by path.
void start_support(const char* library, std::string_view support_source) {
  const py::module_ sys = py::module_::import("sys");
  const py::object file = text_to_python(std::string(library) + "/_host.py");
  py::module_ module = py::module_::import("types").attr("ModuleType")("_host");
  module.attr("__file__") = file;
  sys.attr("modules")["_host"] = module;
  try {
    const py::object code = py::module_::import("builtins")
                                .attr("compile")(py::bytes(support_source.data(), support_source.size()), file, "exec");
    py::module_::import("builtins").attr("exec")(code, module.attr("__dict__"));
  } catch (...) {
    sys.attr("modules").attr("pop")("_host", py::none());
    throw;
  }
  sys.attr("path").attr("insert")(0, text_to_python(library));
}

}  // namespace

extern "C" [[gnu::visibility("default")]] Interpreter* qorvane_start_python(const char* library,
                                                                            const char* support_source,
                                                                            size_t support_size) {
  initialise();
  py::detail::get_internals();  // made on first use, which is not safe on several threads
  PyEval_SaveThread();
  in_python([&] {
    const py::module_ signals = py::module_::import("signal");
    signals.attr("signal")(interrupt_signal, signals.attr("default_int_handler"));
    start_support(library, {support_source, support_size});
  });
  static Python python;
  return &python;
}

}  // namespace qorvane::script
