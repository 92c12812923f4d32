/*
 * Turns a finished model step into thread messages, and prepares the copy of a thread that goes
 * out. `thread_messages_for_turn` records the reasoning together with the model it belongs to, and
 * `ReasoningProjection` later compares that tag with the target model to choose between verbatim
 * and quoted reasoning. Long arguments of answered calls are cut, and the live state is attached
 * to the end. The functions that work on a thread take it by value and replace whole messages in
 * it. Results that would be costly or would change ids are cached by message id.
 */
#include "context/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/locked.hpp"
#include "base/text.hpp"
#include "context/policy.hpp"
#include "tools/catalog/wire.hpp"

namespace qorvane::context {
namespace {

/// Routing aliases stand for whichever model is chosen, so they never identify one.
bool is_pinned(const std::string& lowered_model) { return !is_one_of(lowered_model, {"", "auto", "priority"}); }

// Arguments leave as text: a string goes as it stands, an object is serialised, and anything else,
// such as null, becomes "{}". The id and name are copied because the caller still needs the id for
// the result message, while `extra_content` is moved out.
Json openai_tool_call(ExecutedCall& call) {
  std::string arguments = call.arguments.is_string()   ? call.arguments.str()
                          : call.arguments.is_object() ? call.arguments.dump()
                                                       : "{}";
  Json record = Json::object({{"id", call.id}, {"type", "function"}});
  record.slot("function").set("name", call.name).set("arguments", std::move(arguments));
  // The key is written only when there is state to carry, since `has_call_state` goes by its
  // presence alone.
  if (!call.extra_content.members().empty()) record.set("extra_content", std::move(call.extra_content));
  return record;
}

bool has_call_state(const Json& record) {
  return std::ranges::any_of(record["tool_calls"].items(), [](const Json& call) { return call.has("extra_content"); });
}

bool has_reasoning(const Json& record) {
  return record.has("reasoning_content") || record.has("reasoning_details") || record.has("_reasoning_model") ||
         has_call_state(record);
}

Json without_reasoning(Json record) {
  for (const char* key : {"reasoning_content", "reasoning_details", "_reasoning_model"}) record.erase(key);
  // The test matters because `slot` creates a missing key: without it, a message that made no
  // calls would gain a `tool_calls` entry.
  if (has_call_state(record)) {
    for (Json& call : record.slot("tool_calls").mutable_items()) call.erase("extra_content");
  }
  return record;
}

// Only `reasoning_content` survives, as quoted text ahead of the reply; details and call state are
// dropped. Reasoning "check the path" with the reply "Done." becomes the tagged quote, a newline,
// then "Done.". With blank reasoning the content stays as it was.
Message with_folded_reasoning(const Message& message) {
  Json record = without_reasoning(message.json());
  const std::string_view reasoning = trim_view(message["reasoning_content"].str());
  if (!reasoning.empty()) {
    const std::string prose = message.text();
    record.set("content", fmt::format("<prior_reasoning source=\"another model\">\n{}\n</prior_reasoning>{}", reasoning,
                                      is_blank(prose) ? "" : "\n" + prose));
  }
  return Message(std::move(record));
}

// The tag is bookkeeping for `project`, so it is removed before sending, while the reasoning and
// call state stay untouched.
Message without_tag(const Message& message) {
  Json record = message.json();
  record.erase("_reasoning_model");
  return Message(std::move(record));
}

}  // namespace

Thread thread_messages_for_turn(ModelStep step) {
  // Reasoning alone does not make a message: without a reply or a call it is discarded.
  if (step.calls.empty() && step.reply.empty()) return {};
  Json record = Json::object({{"role", "assistant"}, {"content", step.reply.empty() ? Json() : Json(step.reply)}});
  Thread messages;
  for (ExecutedCall& call : step.calls) {
    // An id must exist before the next two lines, because the call and its result are paired by
    // it. `messages` holds one result per earlier call, so a second call without an id becomes
    // "call_1".
    if (call.id.empty()) call.id = fmt::format("call_{}", messages.size());
    record.slot("tool_calls").push_back(openai_tool_call(call));
    messages.push_back(Message::tool_result(call.id, std::move(call.output)));
  }
  if (!step.reasoning.empty()) record.set("reasoning_content", std::move(step.reasoning));
  for (Json& detail : step.reasoning_details.mutable_items()) {
    if (detail.is_object()) record.slot("reasoning_details").push_back(std::move(detail));
  }
  // The tag is set even when it is empty. An empty tag equals no pinned target, so such reasoning
  // is later quoted, not sent verbatim.
  if (has_reasoning(record)) record.set("_reasoning_model", step.reasoning_model);
  // The assistant message goes in last but at the front, since it is complete only after the loop
  // and must precede the results of its calls.
  messages.emplace(messages.begin(), std::move(record));
  return messages;
}

// A served name counts as the same model when it is absent, equal, or the requested name plus a
// dash and a suffix: "model-a" accepts "model-a-2" but not "model-ab". Case is ignored in the
// comparison and kept in the result.
std::string reasoning_tag(std::string_view requested, std::string_view served) {
  const std::string asked = to_lower(trim(requested));
  const std::string answered = to_lower(trim(served));
  const bool same_model = answered.empty() || answered == asked || answered.starts_with(asked + "-");
  return is_pinned(asked) && same_model ? trim(requested) : "";
}

bool drop_reasoning(Message& message) {
  if (!has_reasoning(message.json())) return false;
  message = Message(without_reasoning(message.json()));
  return true;
}

// The cache is rebuilt on each call from the messages present, so entries for messages that left
// the thread go with it. A new target empties it, since a copy made for one model may be wrong for
// another.
Thread ReasoningProjection::project(Thread messages, std::string_view target_model) {
  const std::string target = to_lower(trim(target_model));
  auto earlier = std::exchange(projected_, {});
  if (std::exchange(target_, target) != target) earlier.clear();
  for (Message& message : messages) {
    if (!message.is_assistant() || !has_reasoning(message.json())) continue;
    // The id must be taken before `message` is replaced, because the cache is keyed by the stored
    // message and not by its outgoing copy.
    const uint64_t id = message.id();
    if (const auto known = earlier.find(id); known != earlier.end()) {
      message = known->second;
    } else {
      // An unpinned target such as "auto" never owns reasoning, so everything is quoted for it.
      const bool own = is_pinned(target) && to_lower(message["_reasoning_model"].str()) == target;
      message = own ? without_tag(message) : with_folded_reasoning(message);
    }
    projected_.emplace(id, message);
  }
  return messages;
}

namespace {

// An empty result means that nothing needs changing. Text that is not a JSON object is cut whole
// and re-encoded as a JSON string; in an object each top-level string is measured against `cap` on
// its own and other values stay, so the result is still valid JSON.
std::optional<std::string> shortened_arguments(std::string_view arguments, int64_t cap) {
  if (std::ssize(arguments) <= cap) return std::nullopt;
  std::optional<Json> parsed = Json::try_parse(arguments);
  if (!parsed || !parsed->is_object()) return Json(truncate_tool_output(arguments, cap)).dump();
  bool cut = false;
  for (auto& [key, value] : parsed->mutable_members()) {
    if (!value.is_string() || std::ssize(value.str()) <= cap) continue;
    value = Json(truncate_tool_output(value.str(), cap));
    cut = true;
  }
  if (!cut) return std::nullopt;
  return parsed->dump();
}

bool has_long_arguments(const Message& message, int64_t cap) {
  return std::ranges::any_of(message.tool_calls(),
                             [&](const Json& call) { return std::ssize(call["function"]["arguments"].str()) > cap; });
}

Message with_calls_shortened(const Message& message, int64_t cap, const std::set<std::string_view>& answered) {
  Json record = message.json();
  bool changed = false;
  for (Json& call : record.slot("tool_calls").mutable_items()) {
    if (!answered.contains(call["id"].str())) continue;
    if (auto arguments = shortened_arguments(call["function"]["arguments"].str(), cap)) {
      call.slot("function").set("arguments", std::move(*arguments));
      changed = true;
    }
  }
  // An unchanged message is returned as it came and so keeps its id.
  return changed ? Message(std::move(record)) : message;
}

/// A thread past its budget goes out cut at every step, and cutting a huge argument parses it: a message whose
/// calls have all run is cut once. Messages never change, and each has an id of its own.
class ShortenedCalls {
 public:
  Message get(const Message& message, int64_t cap, const std::set<std::string_view>& answered) {
    const std::pair key(message.id(), cap);
    // This lock ends with the `if` statement, so the slow parse below runs without it. If two
    // threads cut the same message meanwhile, `emplace` keeps the first entry.
    if (const auto cuts = cuts_.lock(); cuts->contains(key)) return cuts->at(key);
    Message cut = with_calls_shortened(message, cap, answered);
    const auto cuts = cuts_.lock();
    // A full cache is emptied at once; what is still in use is cut again when next asked for.
    if (cuts->size() >= max_kept) cuts->clear();
    cuts->emplace(key, cut);
    return cut;
  }

 private:
  static constexpr size_t max_kept = 64;
  Locked<std::map<std::pair<uint64_t, int64_t>, Message>> cuts_;
};

}  // namespace

bool has_long_arguments(std::span<const Message> messages, int64_t cap) {
  return std::ranges::any_of(messages, [&](const Message& message) { return has_long_arguments(message, cap); });
}

Thread shorten_answered_arguments(Thread messages, int64_t cap) {
  if (!has_long_arguments(messages, cap)) return messages;
  static ShortenedCalls shortened;
  // The set holds views and not copies, so the tool messages must stay in place unchanged while it
  // is used.
  std::set<std::string_view> answered;
  for (const Message& message : messages) {
    if (message.is_tool()) answered.insert(message.tool_call_id());
  }
  for (Message& message : messages) {
    if (!has_long_arguments(message, cap)) continue;
    // The cache key has no room for which calls were answered, so only a message whose calls have
    // all run may use it. A partly answered one is cut afresh each time, and its open calls stay
    // whole.
    const bool all_ran = std::ranges::all_of(message.tool_calls(),
                                             [&](const Json& call) { return answered.contains(call["id"].str()); });
    message = all_ran ? shortened.get(message, cap, answered) : with_calls_shortened(message, cap, answered);
  }
  return messages;
}

Thread attach_harness_state(Thread messages, std::string_view text) {
  if (is_blank(text)) return messages;
  // The block is our own text, so its advice names tools as the model calls them.
  const std::string block =
      fmt::format("<harness_state>\n{}\n</harness_state>", tools::rewrite_tool_refs(trim_view(text)));
  if (!messages.empty()) {
    Message& last = messages.back();
    // Text is joined to the last message where its content is a string, and added as one more part
    // where a user message holds an array. Every other ending, such as an assistant message or an
    // empty thread, gets a new user message.
    if ((last.is_tool() || last.is_user()) && last.content().is_string()) {
      last = last.with_content(is_blank(last.content().str()) ? block : last.content().str() + "\n\n" + block);
      return messages;
    }
    if (last.is_user() && last.content().is_array()) {
      Json parts = last.content();
      parts.push_back(Json::object({{"type", "text"}, {"text", block}}));
      last = last.with_content(std::move(parts));
      return messages;
    }
  }
  messages.push_back(Message::user(block));
  return messages;
}

}  // namespace qorvane::context
