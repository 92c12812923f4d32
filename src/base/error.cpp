/*
 * Names exceptions and passes the swallowed ones to a single process-wide sink. A guard catches,
 * `report_failure` formats with `describe`, and that asks `error_kind` for the name in front of
 * the message.
 */
#include "base/error.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/scope.hpp"
#include "base/text.hpp"

namespace qorvane {

namespace {
std::atomic<FailureSink> failure_sink{nullptr};
}  // namespace

void set_failure_sink(FailureSink sink) { failure_sink.store(sink); }

void report_failure(std::string_view what, const std::exception& error) noexcept {
  // A failure met while reporting one (the sink's own work can go through a guard) is not reported again.
  thread_local bool reporting = false;
  // Loaded once, so that the null test and the call below use the same pointer even if another
  // thread replaces the sink in between.
  const FailureSink sink = failure_sink.load();
  if (sink == nullptr || reporting) return;
  reporting = true;
  try {
    sink(what, describe(error));
  } catch (...) {  // NOLINT(bugprone-empty-catch): a report must never become a failure of its own
  }
  reporting = false;
}

OsError::OsError(int code, std::string_view subject)
    : OsError(
          fmt::format("[Errno {}] {}{}", code, errno_text(code), subject.empty() ? "" : ": " + quote_literal(subject)),
          code) {}

std::string_view OsError::kind() const {
  switch (code_) {
    case ENOENT:
      return "FileNotFoundError";
    case EEXIST:
      return "FileExistsError";
    case EACCES:
    case EPERM:
      return "PermissionError";
    case EISDIR:
      return "IsADirectoryError";
    case ENOTDIR:
      return "NotADirectoryError";
    case EPIPE:
      return "BrokenPipeError";
    default:
      return "OSError";
  }
}

std::string_view error_kind(const std::exception& error) {
  // The program's own errors come first because they carry their kind. A plain
  // `std::runtime_error` matches none of these casts and ends at the last line.
  if (const auto* own = dynamic_cast<const Error*>(&error)) return own->kind();
  if (dynamic_cast<const std::system_error*>(&error)) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "IndexError";
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
  return "RuntimeError";
}

std::string describe(const std::exception& error) { return fmt::format("{}: {}", error_kind(error), error.what()); }

std::string errno_text(int code) { return std::generic_category().message(code); }

void ScopeExit::run() noexcept {
  // The action is taken out before it runs, so a second `run`, even one made from inside the
  // action, finds null and does nothing.
  if (const auto action = std::exchange(action_, nullptr)) best_effort("run a scope's exit action", action);
}

}  // namespace qorvane
