/*
 * Carries signals from their handler to an ordinary thread, where actions may lock and allocate.
 * The handler writes the signal's number as one byte to a pipe; the router's thread reads the
 * bytes, copies the matching actions under the lock and runs them after releasing it, so an action
 * can itself add or end a scope. The first scope of a signal installs the handler and the last one
 * to end puts the earlier disposition back.
 */
#include "base/signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/thread.hpp"

namespace qorvane {
namespace {

std::atomic<int> wake_fd = -1;

void note_signal(int number) {
  // The write may change errno while the interrupted code is about to read its own, so the value
  // is put back.
  const int saved = errno;
  const auto byte = static_cast<char>(number);
  [[maybe_unused]] const ssize_t written = write(wake_fd, &byte, 1);
  errno = saved;
}

// A child that user code forks shares the pipe, and its signals must not be taken for ours. They are held back
// across the fork until it has its default dispositions again.
thread_local sigset_t mask_before_fork;

void block_signals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &mask_before_fork);
}

void unblock_signals() { pthread_sigmask(SIG_SETMASK, &mask_before_fork, nullptr); }

void leave_router() {
  for (int number = 1; number < NSIG; ++number) {
    // Only signals that still lead to the router are reset; a disposition that other code has
    // installed stays as it is.
    struct sigaction current{};
    if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == note_signal) std::signal(number, SIG_DFL);
  }
  unblock_signals();
}

class Router {
 public:
  static Router& instance() {
    static Router router;
    return router;
  }

  ScopeExit add(int number, std::function<void()> action, bool exclusive) {
    const std::lock_guard lock(mutex_);
    Route& route = routes_[number];
    if (route.entries.empty()) {
      struct sigaction ours{};
      ours.sa_handler = note_signal;
      ours.sa_flags = SA_RESTART;
      sigaction(number, &ours, &route.earlier);
    }
    const auto entry = route.entries.insert(route.entries.begin(), {std::move(action), exclusive});
    // The references held here stay good: map nodes do not move and routes are not erased, while a
    // list iterator survives changes to other entries.
    return ScopeExit([this, number, &route, entry] {
      const std::lock_guard removing(mutex_);
      route.entries.erase(entry);
      if (route.entries.empty()) sigaction(number, &route.earlier, nullptr);
    });
  }

 private:
  struct Entry {
    std::function<void()> action;
    bool exclusive;
  };
  struct Route {
    std::list<Entry> entries;  ///< newest first
    struct sigaction earlier{};
  };

  Router() {
    // A full pipe must fail the write, not block the thread that the signal interrupted.
    set_nonblocking(pipe_.write.get());
    wake_fd = pipe_.write.get();
    pthread_atfork(block_signals, unblock_signals, leave_router);
    run_in_background("signal-router", [this] {
      while (const auto numbers = read_some(pipe_.read.get())) {
        for (const char number : *numbers) {
          for (const auto& action : actions_for(number)) best_effort("run a signal action", action);
        }
      }
    });
  }

  std::vector<std::function<void()>> actions_for(int number) {
    const std::lock_guard lock(mutex_);
    std::vector<std::function<void()>> actions;
    bool taken = false;
    for (const Entry& entry : routes_[number].entries) {
      // The exchange runs only for exclusive entries, so the first of them is taken and later ones
      // are passed over. With handler A, watcher W and older handler B, A and W run.
      if (!entry.exclusive || !std::exchange(taken, true)) actions.push_back(entry.action);
    }
    return actions;
  }

  Pipe pipe_ = make_pipe();
  std::mutex mutex_;
  std::map<int, Route> routes_;
};

}  // namespace

ScopeExit on_signal(int number, std::function<void()> handler) {
  return Router::instance().add(number, std::move(handler), true);
}

ScopeExit watch_signal(int number, std::function<void()> watcher) {
  return Router::instance().add(number, std::move(watcher), false);
}

}  // namespace qorvane
