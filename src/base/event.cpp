/*
 * Keeps events as a graph: an event is raised while its own flag or a parent's is, and a change is
 * pushed down to the children under one shared lock. A child owns its parents, while a parent
 * holds bare pointers that the child's destructor takes out.
 */
#include "base/event.hpp"

#include <sys/eventfd.h>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace qorvane {
namespace {

/// One lock for all events: they change rarely, and a change may reach many descendants.
struct Shared {
  std::mutex mutex;
  // Several threads may wait on one event, and each enters the same condition variable, hence a
  // multiset.
  std::multiset<std::condition_variable*> waiting;
};

Shared& shared() {
  static Shared instance;
  return instance;
}

}  // namespace

struct Event::State {
  ~State() {
    if (parents.empty()) return;
    // The lock ends with this body, before `parents` is released, so a parent that dies with its
    // last child can take it in turn.
    const std::lock_guard lock(shared().mutex);
    for (const auto& parent : parents) std::erase(parent->children, this);
  }

  /// Brings the visible flag, the descriptor and all descendants up to date. Needs the lock.
  void refresh() {
    const bool now = own || std::ranges::any_of(parents, [](const auto& parent) { return parent->raised.load(); });
    if (raised.exchange(now) == now) return;
    // Only ever rises, so that a waiter notices a set that was cleared again before it woke.
    if (now) ++times_raised;
    eventfd_t count = 1;
    if (descriptor) now ? eventfd_write(descriptor.get(), count) : eventfd_read(descriptor.get(), &count);
    changed.notify_all();
    for (State* child : children) child->refresh();
  }

  void assign(bool value) {
    const std::lock_guard lock(shared().mutex);
    own = value;
    refresh();
  }

  bool own = false;
  std::atomic<bool> raised = false;
  uint64_t times_raised = 0;
  std::vector<std::shared_ptr<State>> parents;
  std::vector<State*> children;
  std::condition_variable changed;
  Fd descriptor;
};

Event::Event() : state_(std::make_shared<State>()) {}

Event Event::any_of(const std::vector<Event>& parents) {
  // Declared before the lock: if linking throws, the lock is released first and `~State` can take
  // it.
  Event event;
  const std::lock_guard lock(shared().mutex);
  for (const Event& parent : parents) {
    event.state_->parents.push_back(parent.state_);
    parent.state_->children.push_back(event.state_.get());
  }
  event.state_->refresh();
  return event;
}

// The copy keeps the flag alive while a waiter that was woken destroys this handle.
void Event::set() const { std::shared_ptr(state_)->assign(true); }
void Event::clear() const { state_->assign(false); }
bool Event::is_set() const { return state_->raised; }
void Event::wait() const { wait_for(Deadline().remaining()); }

bool Event::wait_for(Seconds timeout) const {
  const Deadline deadline(timeout);
  std::unique_lock lock(shared().mutex);
  const auto entry = shared().waiting.insert(&state_->changed);
  const auto was_set = [&, before = state_->times_raised] { return state_->raised || state_->times_raised != before; };
  while (!was_set() && !deadline.expired()) {
    // Rounded up, as a remainder below one microsecond would otherwise become a wait of zero and
    // spin.
    state_->changed.wait_for(lock, std::chrono::ceil<std::chrono::microseconds>(deadline.remaining()));
  }
  shared().waiting.erase(entry);
  return was_set();
}

int Event::fd() const {
  const std::lock_guard lock(shared().mutex);
  if (!state_->descriptor) state_->descriptor.reset(eventfd(state_->raised ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state_->descriptor) throw OsError(errno);
  return state_->descriptor.get();
}

void sleep_for(Seconds duration) { Event().wait_for(duration); }

void advance_clock(Seconds by) {
  const std::lock_guard lock(shared().mutex);
  // Shifted under the lock, so that no waiter can slip between its deadline test and its sleep and
  // miss the wake-up.
  detail::shift_clock(by);
  for (auto* waiter : shared().waiting) waiter->notify_all();
}

}  // namespace qorvane
