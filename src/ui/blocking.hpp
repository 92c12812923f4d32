#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"
#include "base/event.hpp"
#include "tui/live.hpp"

/// Waits that keep the keyboard alive.
namespace qorvane::ui {

QORVANE_ERROR(BlockingOperationCancelled, Error);

namespace detail {
void run_cancellable(std::function<void(const Event& cancel)> operation);
}

/// Runs `operation(cancel)` on a worker and returns its result, or throws what it threw. Esc or Ctrl+C throws
/// BlockingOperationCancelled at once while the worker runs on alone, so **the operation must own all it captures**.
template <class Operation>
auto run_cancellable_blocking(Operation operation) {
  using Result = std::invoke_result_t<Operation&, const Event&>;
  if constexpr (std::is_void_v<Result>) {
    detail::run_cancellable(std::move(operation));
  } else {
    auto result = std::make_shared<std::optional<Result>>();
    detail::run_cancellable([result, operation = std::move(operation)](const Event& cancel) mutable {
      result->emplace(operation(cancel));
    });
    return std::move(**result);
  }
}

/// On the main thread, makes Ctrl+C set the event until the scope ends.
ScopeExit set_on_interrupt(const Event& event);

/// A spinner with a message (markup) for as long as the result lives.
[[nodiscard]] inline tui::Status safe_status(std::string_view message) { return tui::Status(message); }

/// Prints the hint and, on a terminal, waits for any key.
void press_enter_to_continue(std::string_view message = "Press Enter to continue");

}  // namespace qorvane::ui
