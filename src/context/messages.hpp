#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "runtime/thread.hpp"

/// Recording a model's step in the thread, and the copy of the thread that goes out.
namespace qorvane::context {

using runtime::Message;
using runtime::Thread;

struct ExecutedCall {
  std::string id;
  std::string name;
  Json arguments;  ///< an object, or text that is JSON already
  std::string output;
  Json extra_content;  ///< the provider's opaque state for this call
};

struct ModelStep {
  std::string reply;
  std::vector<ExecutedCall> calls;
  std::string reasoning;
  Json reasoning_details;
  std::string reasoning_model;  ///< from `reasoning_tag`
};

/// The assistant's message and one result per call; nothing for a step without reply and calls.
Thread thread_messages_for_turn(ModelStep step);

/// The model that a step's reasoning belongs to, given the `model_key` of its request and the model
/// that answered. Empty when that cannot be told.
std::string reasoning_tag(std::string_view requested, std::string_view served = {});

/// Removes all reasoning and provider state. True when there was any.
bool drop_reasoning(Message& message);

/// Reasoning goes back verbatim to the model that wrote it, and as quoted prose to any other.
/// A message is converted once, so its outgoing copy keeps its id from step to step.
class ReasoningProjection {
 public:
  Thread project(Thread messages, std::string_view target_model);

 private:
  std::string target_;
  std::unordered_map<uint64_t, Message> projected_;
};

/// The copy that goes out, in which each call that already has its result keeps its id and name but
/// no argument text longer than `cap` characters: such a text is cut the way old outputs are, with a
/// note of the cut. What the thread stores stays whole.
Thread shorten_answered_arguments(Thread messages, int64_t cap);
/// Whether a call among the messages has argument text longer than `cap` characters.
bool has_long_arguments(std::span<const Message> messages, int64_t cap);

/// Puts the live state at the end of the last message, or after it when it is the assistant's.
Thread attach_harness_state(Thread messages, std::string_view text);

}  // namespace qorvane::context
