#pragma once

#include <functional>
#include <mutex>

/// The gate that keeps new work out while the process is switching accounts.
namespace qorvane::foundation::accounts {

/// Held for the whole of an operation that admits work, and taken before any other lock. It is re-entrant.
///   const Admission admission;
///   if (!admission) return Outcome::failure(switch_in_progress);
class [[nodiscard]] Admission {
 public:
  Admission();
  /// False while a switch is in progress.
  explicit operator bool() const;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

inline constexpr const char* switch_in_progress = "Account switch is in progress.";

/// Closes the gate. Throws AccountError, leaving it open, when `check_idle` says that work is running.
void freeze_admissions(const std::function<bool()>& check_idle);
/// Opens it again after a switch that did not happen.
void cancel_transition();

}  // namespace qorvane::foundation::accounts
