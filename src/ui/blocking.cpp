#include "ui/blocking.hpp"

#include <csignal>

#include "base/signals.hpp"
#include "base/thread.hpp"
#include "terminal/arbiter.hpp"
#include "tui/deliberate_keys.hpp"

namespace qorvane::ui {
namespace {

constexpr Seconds hold_timeout = 2s;

/// Reads keys until one is `wanted` or `stop` is set. False at once when the keyboard cannot be had. What is typed
/// meanwhile, the text of the wanted key included, is the person's next line, handed to the prompt unsent.
bool wait_for_key(const std::string& owner, const Event& stop, bool (*wanted)(const terminal::Key&)) {
  std::string typed;
  const ScopeExit kept([&] { tui::keep_typed(typed); });
  try {
    auto session = terminal::hold(owner, {.timeout = hold_timeout});
    while (const auto key = session.read_key({}, stop)) {
      if (key->name == "eof") break;
      typed.resize(terminal::kept_after(*key, typed));
      typed += key->text;
      if (wanted(*key)) return true;
    }
  } catch (const terminal::TerminalBusy&) {  // NOLINT(bugprone-empty-catch)
    // Another thread has the keyboard; Ctrl+C still reaches the caller.
  }
  return false;
}

}  // namespace

ScopeExit set_on_interrupt(const Event& event) {
  return is_main_thread() ? on_signal(SIGINT, [event] { event.set(); }) : ScopeExit();
}

void detail::run_cancellable(std::function<void(const Event&)> operation) {
  const Event cancel;
  const Event finished;
  const auto failure = std::make_shared<std::exception_ptr>();
  const ScopeExit nobody_waits([cancel] { cancel.set(); });
  const ScopeExit ctrl_c = set_on_interrupt(cancel);

  run_in_background("cancellable-blocking-operation", [=, operation = std::move(operation)] {
    try {
      operation(cancel);
    } catch (const Interrupted&) {
      *failure = std::make_exception_ptr(BlockingOperationCancelled("Operation cancelled by Ctrl+C"));
    } catch (...) {
      *failure = std::current_exception();
    }
    // What an operation gives once it has seen the cancellation is no answer.
    if (!cancel.is_set()) finished.set();
  });

  const Event over = Event::any_of({finished, cancel});
  if (!wait_for_key("blocking-op", over, [](const terminal::Key& key) { return key.name == "escape"; })) {
    over.wait();
  }
  if (!finished.is_set()) throw BlockingOperationCancelled("Operation cancelled by Esc or Ctrl+C");
  if (*failure) std::rethrow_exception(std::exchange(*failure, nullptr));  // the worker keeps no share in it
}

void press_enter_to_continue(std::string_view message) {
  const bool interactive = tui::stdin_is_terminal();
  tui::console().print(tui::markup("\n[dim]{}...[/]", message), {.newline = !interactive});
  if (!interactive) return;
  const Event interrupted;
  const ScopeExit ctrl_c = set_on_interrupt(interrupted);
  wait_for_key("any-key", interrupted, [](const terminal::Key&) { return true; });
  tui::console().print();
}

}  // namespace qorvane::ui
