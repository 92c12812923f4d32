#pragma once

#include <mutex>
#include <string>

/// A shared library that is opened at the first call of one of its functions, so that a run that calls none of
/// them never maps it, nor the libraries it needs in turn.
namespace qorvane {

class LazyLibrary {
 public:
  explicit LazyLibrary(const char* soname) : soname_(soname) {}

  /// The address of the function of that name. Throws Error when the library or the function is missing.
  void* find(const char* name);

 private:
  const char* soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;
  std::string failure_;
};

template <class Function>
Function* lazy_function(LazyLibrary& library, const char* name) {
  return reinterpret_cast<Function*>(library.find(name));
}

}  // namespace qorvane

/// Defines `name`, declared by the library's own header, as a call of the library's function of that name.
// NOLINTBEGIN(bugprone-macro-parentheses): the arguments are declarations
#define QORVANE_FORWARD(library, result, name, parameters, arguments)                      \
  extern "C" result name parameters {                                                      \
    static const auto function = ::qorvane::lazy_function<decltype(name)>(library, #name); \
    return function arguments;                                                             \
  }
// NOLINTEND(bugprone-macro-parentheses)
