#include "base/exit.hpp"

#include <unistd.h>

#include <cstdio>

#include "base/error.hpp"
#include "base/locked.hpp"

#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>

// The leak checker cannot see into Python's own heap, so whatever the interpreter holds would read as lost. The
// interpreter's module is loaded from a sealed copy, under the name of its descriptor (`/proc/<pid>/fd/<n>`).
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\nleak:python_host.so\nleak:/fd/\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace qorvane {
namespace {

Locked<std::vector<std::function<void()>>>& handlers() {
  static Locked<std::vector<std::function<void()>>> list;
  return list;
}

std::function<void()> take_newest_handler() {
  const auto list = handlers().lock();
  if (list->empty()) return nullptr;
  auto handler = std::move(list->back());
  list->pop_back();
  return handler;
}

std::array<std::atomic<void (*)()>, 8> forced_handlers;

}  // namespace

void at_exit(std::function<void()> handler) { handlers().lock()->push_back(std::move(handler)); }

void run_exit_handlers() {
  while (const auto handler = take_newest_handler()) best_effort("run an exit handler", handler);
  std::fflush(stdout);
  std::fflush(stderr);
}

void exit_process(int status) {
  run_exit_handlers();
#if __has_feature(address_sanitizer)
  __lsan_do_leak_check();
#endif
  _exit(status);
}

void at_forced_exit(void (*handler)()) {
  for (auto& slot : forced_handlers) {
    void (*taken)() = nullptr;
    if (slot.compare_exchange_strong(taken, handler) || taken == handler) return;
  }
}

void force_exit(int status) {
  for (auto slot = forced_handlers.rbegin(); slot != forced_handlers.rend(); ++slot) {
    if (const auto handler = slot->load()) handler();
  }
  _exit(status);
}

}  // namespace qorvane
