#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

/// Bounded views of the chat history (the conversation as shown and saved).
namespace qorvane::context {

using ChatMessages = std::span<const Json>;

/// Counts over a history that only grows, so that the views read at each step only what was added since the last.
class HistoryCounts {
 public:
  /// Counts the messages past those counted; a history shorter than that is counted again from its start.
  void update(ChatMessages history);
  /// Whether the counts cover the first `size` messages of the history last given.
  bool covers(size_t size) const { return size <= users_.size() - 1; }
  /// Among the first `end` messages.
  size_t users(size_t end) const { return users_[end]; }
  size_t actions(size_t end) const { return actions_[end]; }
  std::optional<size_t> first_user() const { return first_user_; }
  /// Where the knowledge messages stand, oldest first.
  const std::vector<size_t>& knowledge() const { return knowledge_; }

 private:
  std::vector<size_t> users_{0}, actions_{0};
  std::optional<size_t> first_user_;
  std::vector<size_t> knowledge_;
};

/// The history less a last user message that is the current input. It views `history`.
ChatMessages history_without_current_turn(ChatMessages history, std::string_view input);
/// The request's `history` field: an array of `{role, content}`.
/// `counts`, where given, are of `history` or of a history that it begins.
Json prepare_history_for_backend(ChatMessages history, const HistoryCounts* counts = nullptr);
/// What the user ran in `term0` since the agent last spoke, for `_direct_commands`.
Json pending_direct_commands(ChatMessages history, size_t limit = 10);
/// The newest `max_messages`, behind one message that stands for the rest.
Json::Array compress_conversation(ChatMessages history, size_t max_messages = 20,
                                  const HistoryCounts* counts = nullptr);

/// How many of the newest messages these views read whole. Of older ones they read no more than
/// `outline_message` keeps.
size_t full_history_window();
/// A message's role and kinds, and the text only of the user's lines and of knowledge.
Json outline_message(const Json& message);

std::string build_conversation_section(ChatMessages history);
std::string build_memory_section(std::string_view short_term_memory, ChatMessages history,
                                 const HistoryCounts* counts = nullptr);

}  // namespace qorvane::context
