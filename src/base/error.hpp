#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qorvane {

/// The base of every failure the program throws. Ordinary failure is a returned value.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  /// The name shown in messages of the form `<kind>: <message>`.
  virtual std::string_view kind() const { return "RuntimeError"; }
};

/// Declares an error type whose kind is its own name.
// NOLINTBEGIN(bugprone-macro-parentheses): the arguments are type names
#define QORVANE_ERROR(Name, Base)                            \
  class Name : public Base {                                 \
   public:                                                   \
    using Base::Base;                                        \
    std::string_view kind() const override { return #Name; } \
  }
// NOLINTEND(bugprone-macro-parentheses)

QORVANE_ERROR(ValueError, Error);
QORVANE_ERROR(KeyError, Error);
QORVANE_ERROR(TimeoutError, Error);

/// A failed system call. The kind follows the code ("FileNotFoundError", "PermissionError", ...).
class OsError : public Error {
 public:
  /// The message reads `[Errno 2] No such file or directory: 'subject'`.
  explicit OsError(int code, std::string_view subject = {});
  /// An error with a message of the caller's own.
  OsError(const std::string& message, int code) : Error(message), code_(code) {}
  int code() const { return code_; }
  std::string_view kind() const override;

 private:
  int code_;
};

/// Unwinds work that the user stopped. Not a std::exception, so that guards let it pass.
struct Interrupted {};

/// Unwinds to `main`, which leaves with the status. Not a std::exception either.
struct ExitRequest {
  int status = 0;
};

/// The kind of any exception, also one from the standard library.
std::string_view error_kind(const std::exception& error);
/// `<kind>: <message>`.
std::string describe(const std::exception& error);
/// The system's text for an errno value.
std::string errno_text(int code);

/// Runs work whose failure must not reach the caller. False when it threw.
template <class Work>
bool best_effort(Work&& work) {
  try {
    work();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

/// The answer of an operation that can be refused, with a message fit to show.
struct Outcome {
  bool ok = true;
  std::string message;

  static Outcome success(std::string message = {}) { return {true, std::move(message)}; }
  static Outcome failure(std::string message) { return {false, std::move(message)}; }
  explicit operator bool() const { return ok; }
};

}  // namespace qorvane
