#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"

/// Bounded views of the chat history (the conversation as shown and saved).
namespace qorvane::context {

using ChatMessages = std::span<const Json>;

/// The history less a last user message that is the current input. It views `history`.
ChatMessages history_without_current_turn(ChatMessages history, std::string_view input);
/// The request's `history` field: an array of `{role, content}`.
Json prepare_history_for_backend(ChatMessages history);
/// What the user ran in `term0` since the agent last spoke, for `_direct_commands`.
Json pending_direct_commands(ChatMessages history, size_t limit = 10);
/// The newest `max_messages`, behind one message that stands for the rest.
Json::Array compress_conversation(ChatMessages history, size_t max_messages = 20);

/// How many of the newest messages these views read whole. Of older ones they read no more than
/// `outline_message` keeps.
size_t full_history_window();
/// A message's role and kinds, and the text only of the user's lines and of knowledge.
Json outline_message(const Json& message);

std::string build_conversation_section(ChatMessages history);
std::string build_memory_section(std::string_view short_term_memory, ChatMessages history);

}  // namespace qorvane::context
