/*
 * Implements chat messages as handles to a shared, constant record, and converts whole threads to
 * and from stored JSON. Copies of a message share its id and its token count, which is worked out
 * at the first request. A change of content therefore builds a new record.
 */
#include "runtime/thread.hpp"

#include <atomic>
#include <cmath>

#include "base/text.hpp"
#include "gateway/tokens.hpp"

namespace qorvane::runtime {
namespace {

/// What a provider adds to each message.
constexpr int64_t framing_tokens = 4;

// Ids start at 1, and the atomic increment keeps them distinct across threads.
uint64_t next_message_id() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

}  // namespace

struct Message::Record {
  explicit Record(Json record) : json(std::move(record)) {}

  const Json json;
  const uint64_t id = next_message_id();
  /// 0 until counted. Threads that race here store the same number.
  mutable std::atomic<int64_t> tokens{0};
};

Message::Message(Json record) : record_(std::make_shared<const Record>(std::move(record))) {}

Message Message::user(std::string text) {
  return Message(Json::object({{"role", "user"}, {"content", std::move(text)}}));
}

Message Message::assistant(std::string text) {
  return Message(Json::object({{"role", "assistant"}, {"content", std::move(text)}}));
}

Message Message::tool_result(std::string call_id, std::string output) {
  return Message(
      Json::object({{"role", "tool"}, {"tool_call_id", std::move(call_id)}, {"content", std::move(output)}}));
}

uint64_t Message::id() const { return record_->id; }

const Json& Message::json() const { return record_->json; }

// The returned pointer aims at the JSON but shares ownership of the whole record, so it stays
// valid after the message is gone.
std::shared_ptr<const Json> Message::shared_json() const { return {record_, &record_->json}; }

std::string Message::text() const { return stringify_message_content(content()); }

int64_t Message::tokens() const {
  // The added ", " weighs the separator between messages. A weight of 12.6 rounds to 13 and gives
  // 17 with the framing.
  if (record_->tokens == 0)
    record_->tokens = std::llround(gateway::token_weight(json().dump() + ", ")) + framing_tokens;
  return record_->tokens;
}

Message Message::with_content(Json content) const {
  Json::Object members;
  // The old content is replaced by null rather than copied, which keeps the key in its place. The
  // new message gets its own id and an uncounted token total.
  for (const auto& [key, value] : json().members()) members.emplace_back(key, key == "content" ? Json() : value);
  Json record = Json::from_members(std::move(members));
  record.set("content", std::move(content));
  return Message(std::move(record));
}

// Ids are not compared, so separately built messages with the same JSON are equal.
bool Message::operator==(const Message& other) const { return record_ == other.record_ || json() == other.json(); }

bool is_message_record(const Json& record) { return record["role"].is_string() && !record["role"].str().empty(); }

Thread thread_from_json(const Json& stored) {
  Thread thread;
  for (const Json& record : stored.items()) {
    // Unusable records are dropped silently, so the thread can be shorter than what was stored.
    if (is_message_record(record)) thread.emplace_back(record);
  }
  return thread;
}

Json thread_to_json(std::span<const Message> messages) {
  Json records = Json::array();
  for (const Message& message : messages) records.push_back(message.json());
  return records;
}

int64_t thread_tokens(std::span<const Message> messages) {
  int64_t total = 0;
  for (const Message& message : messages) total += message.tokens();
  return total;
}

std::string stringify_message_content(const Json& content) {
  if (!content.is_array()) return content.text();
  Strings parts;
  // A part without "text" contributes its own text form; parts "a" and "b" give "a b".
  for (const Json& part : content.items()) parts.push_back(part.has("text") ? part["text"].text() : part.text());
  return join(parts, " ");
}

}  // namespace qorvane::runtime
