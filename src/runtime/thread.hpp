#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace qorvane::runtime {

/// One chat-completion message of an agent's thread.
///
/// It is an immutable handle: a copy shares the record, and any thread may read it. To change a
/// message, put another in its place.
class Message {
 public:
  explicit Message(Json record);
  static Message user(std::string text);
  static Message assistant(std::string text);
  static Message tool_result(std::string call_id, std::string output);

  /// Unique in this process, shared by copies, never stored.
  uint64_t id() const;
  const Json& json() const;
  /// The record itself, for a request to share.
  std::shared_ptr<const Json> shared_json() const;
  const Json& operator[](std::string_view key) const { return json()[key]; }

  const std::string& role() const { return json()["role"].str(); }
  bool is_user() const { return role() == "user"; }
  bool is_assistant() const { return role() == "assistant"; }
  bool is_tool() const { return role() == "tool"; }
  const Json& content() const { return json()["content"]; }
  /// The content as plain text.
  std::string text() const;
  const std::string& tool_call_id() const { return json()["tool_call_id"].str(); }
  const Json::Array& tool_calls() const { return json()["tool_calls"].items(); }

  /// What it costs in a request. Counted once.
  int64_t tokens() const;
  /// A new message that differs only in its content.
  Message with_content(Json content) const;

  /// By value; instant for copies of one message.
  bool operator==(const Message& other) const;

 private:
  struct Record;
  std::shared_ptr<const Record> record_;
};

/// An agent's conversation with the model, oldest first. Copying it copies no text.
using Thread = std::vector<Message>;

/// Whether a stored record can stand for a message: an object with a role.
bool is_message_record(const Json& record);
/// The records of a stored thread that are messages.
Thread thread_from_json(const Json& stored);
Json thread_to_json(std::span<const Message> messages);
int64_t thread_tokens(std::span<const Message> messages);

/// Plain text of a message's content: a list of parts is joined by blanks, null is empty.
std::string stringify_message_content(const Json& content);

}  // namespace qorvane::runtime
