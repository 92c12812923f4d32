#include "base/thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include "base/error.hpp"
#include "base/locked.hpp"

namespace qorvane {
namespace {

// The name lives with the thread's work, and the thread holds only its address: a thread-local with a
// destructor would put an entry in the C library's list of them, which only that thread's own storage points to.
// The leak checker loses a thread whose id an ended thread of this process had (ids come round again on a busy
// machine), and would report the entry of such a thread, alive at exit, as lost.
thread_local const std::string* own_name = nullptr;

/// Names the calling thread for as long as it lives; `name` must outlive it or the next call.
void name_this_thread(const std::string& name) {
  constexpr size_t system_limit = 15;
  own_name = &name;
  pthread_setname_np(pthread_self(), name.substr(0, system_limit).c_str());
}

}  // namespace

Event run_in_background(std::string name, std::function<void()> work) {
  const Event done;
  std::thread([name = std::move(name), work = std::move(work), done]() mutable {
    name_this_thread(name);
    try {
      best_effort("run a background thread's work", work);
    } catch (const Interrupted&) {  // NOLINT(bugprone-empty-catch): it has unwound the work, as meant
    } catch (const ExitRequest&) {  // NOLINT(bugprone-empty-catch): only the main thread ends the process
    }
    work = nullptr;
    own_name = nullptr;  // the name goes with the work; what the thread's ending runs reads "main"
    done.set();
  }).detach();
  return done;
}

void parallel_for(const std::string& name, size_t count, size_t workers, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next = 0;
  Locked<std::exception_ptr> failure;
  std::vector<std::jthread> threads;
  while (threads.size() < std::min(count, std::max<size_t>(workers, 1))) {
    threads.emplace_back([&] {
      name_this_thread(name);
      try {
        for (size_t index = 0; (index = next++) < count;) work(index);
      } catch (...) {
        if (const auto first = failure.lock(); !*first) *first = std::current_exception();
        next = count;
      }
      own_name = nullptr;
    });
  }
  threads.clear();
  if (const auto first = failure.get()) std::rethrow_exception(first);
}

bool is_main_thread() { return gettid() == getpid(); }

const std::string& thread_name() {
  static const std::string unnamed = "main";
  return own_name ? *own_name : unnamed;
}

}  // namespace qorvane
