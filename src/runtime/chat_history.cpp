/*
 * Guards the messages with one mutex and raises the revision when existing messages are replaced,
 * so a reader that remembers a revision can tell whether what it saw still stands.
 */
#include "runtime/chat_history.hpp"

#include "base/text.hpp"

namespace qorvane::runtime {

HistoryPtr ChatHistory::create(Json::Array messages) {
  auto history = std::make_shared<ChatHistory>();
  // No other thread can see the new object yet, so it is filled without the lock.
  history->messages_ = std::move(messages);
  return history;
}

void ChatHistory::append(Json message) {
  const std::lock_guard lock(mutex_);
  messages_.push_back(std::move(message));
}

void ChatHistory::append_user(std::string_view content, std::string_view input_kind) {
  append(Json::object({{"role", "user"}, {"content", content}, {"input_kind", input_kind}}));
}

void ChatHistory::replace(Json::Array messages) {
  const std::lock_guard lock(mutex_);
  ++revision_;
  messages_ = std::move(messages);
}

size_t ChatHistory::size() const {
  const std::lock_guard lock(mutex_);
  return messages_.size();
}

Json ChatHistory::last() const {
  const std::lock_guard lock(mutex_);
  return messages_.empty() ? Json() : messages_.back();
}

Json::Array ChatHistory::tail(size_t count) const {
  const std::lock_guard lock(mutex_);
  // The count is clamped to keep the start inside the array: of 3 messages, a count of 5 gives all
  // 3. snapshot() relies on this.
  return Json::Array(messages_.end() - static_cast<ptrdiff_t>(std::min(count, messages_.size())), messages_.end());
}

bool is_user_prompt(const Json& message) {
  return message["role"].str() == "user" && !is_one_of(message["input_kind"].str(), {"shell", "slash", "interactive"});
}

}  // namespace qorvane::runtime
