#include "runtime/state.hpp"

#include "base/lists.hpp"

namespace qorvane::runtime {
namespace {

constexpr std::string_view thread_key = "_thread_messages";

}  // namespace

StatePtr AgentState::create(Json record) {
  auto state = std::make_shared<AgentState>();
  if (!record.is_object()) return state;
  state->thread_ = thread_from_json(record.take(thread_key));
  state->record_ = std::move(record);
  return state;
}

StatePtr AgentState::fresh() {
  return create(Json::object({{"shortTermMemory", ""}, {"lastReply", ""}, {"lastOutput", ""}}));
}

Json AgentState::get(std::string_view key) const {
  return read([&](const Json& record) { return record[key]; });
}

bool AgentState::has(std::string_view key) const {
  return read([&](const Json& record) { return record.has(key); });
}

std::string AgentState::text(std::string_view key, std::string_view fallback) const {
  return read([&](const Json& record) { return record[key].str_or(fallback); });
}

int64_t AgentState::integer(std::string_view key, int64_t fallback) const {
  return read([&](const Json& record) { return record[key].as_int(fallback); });
}

bool AgentState::flag(std::string_view key) const {
  return read([&](const Json& record) { return record[key].truthy(); });
}

void AgentState::set(std::string_view key, Json value) {
  update([&](Json& record) { record.set(key, std::move(value)); });
}

void AgentState::merge(const Json& members) {
  update([&](Json& record) { record.merge(members); });
}

void AgentState::erase(std::string_view key) { take(key); }

Json AgentState::take(std::string_view key) {
  return update([&](Json& record) { return record.take(key); });
}

int64_t AgentState::increment(std::string_view key, int64_t by) {
  return update([&](Json& record) {
    const int64_t value = record[key].as_int() + by;
    record.set(key, value);
    return value;
  });
}

void AgentState::append(std::string_view key, Json item, size_t keep) {
  update([&](Json& record) {
    Json::Array& items = record.slot(key).mutable_items();
    items.push_back(std::move(item));
    keep_last(items, keep);
  });
}

Thread AgentState::thread() const {
  const std::lock_guard lock(mutex_);
  return thread_;
}

void AgentState::set_thread(Thread thread) {
  const std::lock_guard lock(mutex_);
  thread_ = std::move(thread);
}

StatePtr AgentState::clone() const {
  auto copy = std::make_shared<AgentState>();
  const std::lock_guard lock(mutex_);
  copy->record_ = record_;
  copy->thread_ = thread_;
  return copy;
}

void AgentState::assign(const AgentState& other) {
  // Through a copy, so that the locks of two states are never held together.
  const StatePtr copy = other.clone();
  const std::lock_guard lock(mutex_);
  record_ = std::move(copy->record_);
  thread_ = std::move(copy->thread_);
}

Json AgentState::to_json() const {
  const StatePtr copy = clone();
  if (!copy->thread_.empty()) copy->record_.set(thread_key, thread_to_json(copy->thread_));
  return std::move(copy->record_);
}

}  // namespace qorvane::runtime
