#include "base/thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include "base/error.hpp"
#include "base/locked.hpp"

namespace qorvane {
namespace {

thread_local std::string own_name = "main";

void name_this_thread(const std::string& name) {
  constexpr size_t system_limit = 15;
  own_name = name;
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
    });
  }
  threads.clear();
  if (const auto first = failure.get()) std::rethrow_exception(first);
}

bool is_main_thread() { return gettid() == getpid(); }

const std::string& thread_name() { return own_name; }

}  // namespace qorvane
