#include "base/thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include "base/error.hpp"
#include "base/locked.hpp"

#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif

namespace qorvane {
namespace {

/// For as long as it lives, makes the calling thread's own storage (its thread-locals, the C library's list of
/// their destructors, its outermost frames) a root of the leak check. The checker cannot find a thread whose id
/// an ended thread of this process had, and ids come round again within minutes on a busy machine: what only
/// such a thread points to, while it waits at exit, would read as lost.
class OwnStorageRoot {
 public:
  OwnStorageRoot() {
#if __has_feature(address_sanitizer)
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* lowest = nullptr;
    size_t size = 0;
    const bool known = pthread_attr_getstack(&attributes, &lowest, &size) == 0;
    pthread_attr_destroy(&attributes);
    // The thread's storage lies at the top of its stack's mapping, above the frames.
    auto* const here = static_cast<char*>(__builtin_frame_address(0));
    auto* const top = static_cast<char*>(lowest) + size;
    if (!known || here < lowest || here >= top) return;
    begin_ = here;
    size_ = static_cast<size_t>(top - here);
    __lsan_register_root_region(begin_, size_);
#endif
  }
  ~OwnStorageRoot() {
#if __has_feature(address_sanitizer)
    if (begin_) __lsan_unregister_root_region(begin_, size_);
#endif
  }
  OwnStorageRoot(const OwnStorageRoot&) = delete;
  OwnStorageRoot& operator=(const OwnStorageRoot&) = delete;

 private:
  [[maybe_unused]] const char* begin_ = nullptr;
  [[maybe_unused]] size_t size_ = 0;
};

// The name lives with the thread's work and the thread holds only its address, so naming a thread puts no
// destructor in the C library's list.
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
    const OwnStorageRoot root;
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
      const OwnStorageRoot root;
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
