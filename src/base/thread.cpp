#include "base/thread.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>

#include "base/error.hpp"
#include "base/locked.hpp"

#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif

namespace qorvane {
namespace {

// The name lives with the thread's work and the thread holds only its address, so naming a thread puts no
// destructor in the C library's list.
thread_local const std::string* own_name = nullptr;

/// The name that the system shows for the calling thread, and that the threads it makes are born with.
void set_system_name(const std::string& name) {
  constexpr size_t system_limit = 15;
  pthread_setname_np(pthread_self(), name.substr(0, system_limit).c_str());
}

/// Names the calling thread for as long as it lives; `name` must outlive it or the next call.
void name_this_thread(const std::string& name) {
  own_name = &name;
  set_system_name(name);
}

/// A piece of background work, with what its thread takes from the thread that asked for it.
struct Piece {
  std::string name;
  std::function<void()> work;
  Event done;
  sigset_t signal_mask;
};

/// Runs one piece on the calling thread, which it names for as long as the piece runs.
void run_piece(Piece& piece) {
  pthread_sigmask(SIG_SETMASK, &piece.signal_mask, nullptr);
  const OwnStorageRoot root;
  name_this_thread(piece.name);
  try {
    best_effort("run a background thread's work", piece.work);
  } catch (const Interrupted&) {  // NOLINT(bugprone-empty-catch): it has unwound the work, as meant
  } catch (const ExitRequest&) {  // NOLINT(bugprone-empty-catch): only the main thread ends the process
  }
  piece.work = nullptr;
  own_name = nullptr;  // the name goes with the work; what the thread's ending runs reads "main"
  piece.done.set();
}

/// Starts a detached thread for the piece. False, with the piece left as it was, when no thread can be had.
bool start_thread(Piece& piece) {
  auto owned = std::make_unique<Piece>(std::move(piece));
  pthread_t thread{};
  const auto body = [](void* argument) -> void* {
    const std::unique_ptr<Piece> own(static_cast<Piece*>(argument));
    run_piece(*own);
    return nullptr;
  };
  if (pthread_create(&thread, nullptr, body, owned.get()) != 0) {
    piece = std::move(*owned);
    return false;
  }
  owned.release();  // NOLINT(bugprone-unused-return-value): the thread owns it now
  pthread_detach(thread);
  return true;
}

void block_all_signals(sigset_t* before) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, before);
}

/// Making a thread costs its maker tens of microseconds of the kernel's time (the clone, the stack's mapping and
/// its guard page), so the pieces are handed to one thread that makes the others: the asker pays a queue push and
/// a wake. Each piece still gets a thread of its own, new, so nothing of one piece's thread-locals reaches another.
class Spawner {
 public:
  /// False when there is no spawner to hand the piece to; the caller then starts its thread itself.
  bool hand_over(Piece& piece) {
    // A child forked from this process has no spawner thread, only its memory.
    if (const pid_t process = process_.load(); process != 0 && process != getpid()) return false;
    std::unique_lock lock(mutex_);
    if (!started_ && !start()) return false;
    waiting_.push_back(std::move(piece));
    ++handed_;
    lock.unlock();
    wake_.notify_one();
    return true;
  }

  /// Returns once every piece handed over before the call has its thread.
  void wait_for_threads() {
    std::unique_lock lock(mutex_);
    const uint64_t handed = handed_;
    made_all_.wait(lock, [&] { return made_ >= handed; });
  }

 private:
  /// Needs the lock.
  bool start() {
    if (failed_) return false;
    try {
      // The spawner takes no signal, and each thread it makes starts with none until it has its asker's mask.
      sigset_t before;
      block_all_signals(&before);
      std::thread thread([this] { serve(); });
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      thread.detach();
    } catch (const std::system_error&) {
      failed_ = true;
      return false;
    }
    process_ = getpid();
    started_ = true;
    return true;
  }

  [[noreturn]] void serve() {
    static const std::string name = "spawner";
    const OwnStorageRoot root;
    name_this_thread(name);
    std::deque<Piece> taken;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !waiting_.empty(); });
        taken.swap(waiting_);
      }
      const size_t count = taken.size();
      for (; !taken.empty(); taken.pop_front()) {
        // A thread is born with its maker's name: each is born with its own, and none reads as the spawner.
        set_system_name(taken.front().name);
        if (!start_thread(taken.front())) {
          // No thread can be had now: the work still runs, here, and the pieces behind it wait for it.
          run_piece(taken.front());
          block_all_signals(nullptr);
          name_this_thread(name);
        }
      }
      set_system_name(name);
      {
        const std::lock_guard lock(mutex_);
        made_ += count;
      }
      made_all_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable made_all_;
  std::deque<Piece> waiting_;
  uint64_t handed_ = 0;
  uint64_t made_ = 0;
  bool started_ = false;
  bool failed_ = false;
  std::atomic<pid_t> process_ = 0;
};

Spawner& spawner() {
  // Never destroyed: the process leaves through `_exit`, and its threads may still ask.
  static auto* const instance = new Spawner;
  return *instance;
}

}  // namespace

OwnStorageRoot::OwnStorageRoot() {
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

OwnStorageRoot::~OwnStorageRoot() {
#if __has_feature(address_sanitizer)
  if (begin_) __lsan_unregister_root_region(begin_, size_);
#endif
}

ThreadName::ThreadName(const std::string& name) { name_this_thread(name); }

ThreadName::~ThreadName() { own_name = nullptr; }

Event run_in_background(std::string name, std::function<void()> work) {
  Piece piece{.name = std::move(name), .work = std::move(work), .done = Event(), .signal_mask = {}};
  pthread_sigmask(SIG_SETMASK, nullptr, &piece.signal_mask);
  Event done = piece.done;
  if (!spawner().hand_over(piece) && !start_thread(piece)) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "start a thread");
  }
  return done;
}

void wait_for_background_threads() { spawner().wait_for_threads(); }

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
