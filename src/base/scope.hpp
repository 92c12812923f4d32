#pragma once

#include <functional>
#include <utility>

namespace qorvane {

/// Runs an action when it goes out of scope. Also what "open something until later" calls return.
class [[nodiscard]] ScopeExit {
 public:
  ScopeExit() = default;
  explicit ScopeExit(std::function<void()> action) : action_(std::move(action)) {}
  ScopeExit(ScopeExit&& other) noexcept : action_(std::exchange(other.action_, nullptr)) {}
  ScopeExit& operator=(ScopeExit&& other) noexcept {
    run();
    action_ = std::exchange(other.action_, nullptr);
    return *this;
  }
  ~ScopeExit() { run(); }

  /// Runs the action now instead. A failure of it is dropped, as it may run during unwinding.
  void run() noexcept;
  void dismiss() { action_ = nullptr; }

 private:
  std::function<void()> action_;
};

}  // namespace qorvane
