#pragma once

#include <cstddef>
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

/// Where `best_effort` reports what it caught: what the work guards and `describe` of the error.
/// Does nothing until the program sets one; it must not throw.
using FailureSink = void (*)(std::string_view what, const std::string& message);
void set_failure_sink(FailureSink sink);
/// Hands a caught failure to the sink. Never throws; a failure inside the sink is dropped.
void report_failure(std::string_view what, const std::exception& error) noexcept;

/// Runs work whose failure must not reach the caller, and reports what it caught under `what`, a
/// fixed text naming what the work guards ("save the resume state"). False when it threw.
/// `Interrupted` and `ExitRequest` pass through.
template <size_t N, class Work>
bool best_effort(const char (&what)[N], Work&& work) {
  try {
    work();
    return true;
  } catch (const std::exception& error) {
    report_failure(std::string_view(what, N - 1), error);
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
