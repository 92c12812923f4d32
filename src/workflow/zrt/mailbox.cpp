#include "workflow/zrt/mailbox.hpp"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/scope.hpp"

namespace qorvane::workflow::zrt {
namespace {

struct Mailbox {
  std::mutex mutex;
  std::deque<MailMessage> messages;
  std::vector<Event> waiters;
};

std::shared_ptr<Mailbox> box(const std::string& name) {
  static std::mutex table_mutex;
  static std::map<std::string, std::shared_ptr<Mailbox>> table;
  const std::lock_guard lock(table_mutex);
  auto& found = table[name];
  if (!found) found = std::make_shared<Mailbox>();
  return found;
}

}  // namespace

bool zrt_send(const std::string& to, const std::string& from, const std::string& text) {
  const auto mailbox = box(to);
  const std::lock_guard lock(mailbox->mutex);
  if (mailbox->messages.size() >= mailbox_capacity) return false;
  mailbox->messages.push_back({from, text, unix_time()});
  for (const Event& waiter : mailbox->waiters) waiter.set();
  return true;
}

std::optional<MailMessage> zrt_receive(const std::string& name, const std::string& from, Seconds timeout,
                                       const Event& cancel) {
  const auto mailbox = box(name);
  const TimePoint deadline = Clock::now() + std::max(Seconds(0), timeout);
  const Event arrived;
  std::unique_lock lock(mailbox->mutex);
  mailbox->waiters.push_back(arrived);
  const ScopeExit unregister(
      [&] { std::erase_if(mailbox->waiters, [&](const Event& waiter) { return waiter == arrived; }); });
  while (true) {
    const auto found = std::ranges::find_if(
        mailbox->messages, [&](const MailMessage& message) { return from.empty() || message.from == from; });
    if (found != mailbox->messages.end()) {
      MailMessage message = *found;
      mailbox->messages.erase(found);
      return message;
    }
    const TimePoint now = Clock::now();
    if (now >= deadline || cancel.is_set()) return std::nullopt;
    arrived.clear();
    lock.unlock();
    Event::any_of({arrived, cancel}).wait_for(std::min<Seconds>(Seconds(deadline - now), 2s));
    lock.lock();
  }
}

void clear_mailbox(const std::string& name) {
  const auto mailbox = box(name);
  const std::lock_guard lock(mailbox->mutex);
  mailbox->messages.clear();
}

size_t mailbox_size(const std::string& name) {
  const auto mailbox = box(name);
  const std::lock_guard lock(mailbox->mutex);
  return mailbox->messages.size();
}

}  // namespace qorvane::workflow::zrt
