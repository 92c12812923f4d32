/*
 * Renders thread messages as labelled plain text and packs that text into slices within a token
 * budget. `serialize_thread` pairs tool results with the names of their calls, then makes one text
 * per message in the same order. `summary_source_chunks` joins tool results to the group before
 * them and hands the groups to `pack_slices`, which cuts a text that is too long alone. No state
 * is kept between calls.
 */
#include "context/evidence.hpp"

#include <fmt/format.h>

#include <unordered_map>

#include "base/utf8.hpp"
#include "context/policy.hpp"
#include "gateway/tokens.hpp"

namespace qorvane::context {
namespace {

using gateway::count_tokens;
using runtime::Message;

std::string assistant_evidence(const Message& message) {
  Strings calls;
  for (Json call : message.tool_calls()) {
    call.erase("extra_content");
    calls.push_back(call.dump());
  }
  const auto labelled = [](std::string_view label, const std::string& text) {
    return text.empty() ? text : fmt::format("[{}]: {}", label, text);
  };
  return join_present(
      {labelled("Assistant reasoning", trim(message["reasoning_content"].str())),
       labelled("Assistant", trim(message.text())), labelled("Assistant tool call(s)", join(calls, "\n"))},
      "\n");
}

// A result whose call was not found is labelled `[Tool result]`. Protected tools escape the cap
// and keep their full text.
std::string evidence_of(const Message& message, const std::string& tool, int64_t output_cap) {
  if (message.is_assistant()) return assistant_evidence(message);
  const std::string text = message.text();
  if (message.is_tool()) {
    return fmt::format("[Tool {}]: {}", or_default(tool, "result"),
                       context_policy().is_protected_tool(tool) ? text : truncate_tool_output(text, output_cap));
  }
  if (!message.is_user() || is_blank(text) || contains(text, summary_marker)) return {};
  return "[User]: " + text;
}

/// The bytes of the longest start of `text` that fits, ending at a line where that costs under half of it.
size_t fitting_prefix(std::string_view text, int64_t budget) {
  text = text.substr(0, byte_offset(text, static_cast<size_t>(budget) * 4));
  // Starting at one character means that a non-empty text gives a non-empty start, even where that
  // character exceeds the budget. The cutting loop in `pack_slices` needs this to come to an end.
  size_t low = 1;
  size_t high = char_count(text);
  while (low < high) {
    const size_t middle = (low + high + 1) / 2;
    if (count_tokens(text.substr(0, byte_offset(text, middle))) <= budget) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  const size_t end = byte_offset(text, low);
  const size_t newline = text.rfind('\n', end - 1);
  // With a fit of 100 characters, a newline at 60 moves the cut to just after it; one at 40 is
  // ignored and all 100 are taken.
  return newline != text.npos && newline >= byte_offset(text, low / 2) ? newline + 1 : end;
}

Strings exchanges(std::span<const Message> messages, int64_t output_cap) {
  Strings texts = serialize_thread(messages, output_cap);
  Strings groups;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].empty()) continue;
    if (messages[i].is_tool() && !groups.empty()) {
      groups.back() += "\n" + texts[i];
    } else {
      groups.push_back(std::move(texts[i]));
    }
  }
  return groups;
}

}  // namespace

Message summary_message(std::string_view summary) {
  return Message::user(fmt::format("{}\n{}", summary_marker, summary));
}

Strings result_tool_names(std::span<const Message> messages) {
  std::unordered_map<std::string_view, std::string_view> called;
  Strings names;
  for (const Message& message : messages) {
    // A call is noted before the results that follow it, so an id used twice names the latest
    // call. The views point into `messages`; the names returned are copies.
    for (const Json& call : message.tool_calls()) called[call["id"].str()] = call["function"]["name"].str();
    names.emplace_back(message.is_tool() ? called[message.tool_call_id()] : "");
  }
  return names;
}

Strings serialize_thread(std::span<const Message> messages, int64_t output_cap) {
  const Strings tools = result_tool_names(messages);
  Strings texts;
  for (size_t i = 0; i < messages.size(); ++i) texts.push_back(evidence_of(messages[i], tools[i], output_cap));
  return texts;
}

Strings summary_source_chunks(std::span<const Message> messages, int64_t output_cap, int64_t budget) {
  return pack_slices(exchanges(messages, output_cap), budget);
}

Strings pack_slices(const Strings& texts, int64_t budget) {
  Strings chunks;
  Strings open;
  int64_t used = 0;
  for (const std::string& exchange : texts) {
    std::string_view rest = exchange;
    int64_t tokens = count_tokens(rest);
    // The extra 1 pays for the joining newline. With a budget of 100 and 61 used, a text of 50
    // closes the slice and opens the next, while one of 250 first gives up to 38 tokens to the
    // room left.
    if (!open.empty() && used + tokens + 1 > budget) {
      // A text that is cut anyway fills the room left, or a short exchange before it would be folded on its own.
      if (const int64_t room = budget - used - 1; tokens > budget && room > 0) {
        open.emplace_back(rest.substr(0, fitting_prefix(rest, room)));
        rest.remove_prefix(open.back().size());
        tokens = count_tokens(rest);
      }
      chunks.push_back(join(std::exchange(open, {}), "\n"));
      used = 0;
    }
    // Tokens are counted anew after each cut, since the counts of two pieces need not add up to
    // that of the whole.
    for (; !rest.empty() && tokens > budget; tokens = count_tokens(rest)) {
      chunks.emplace_back(rest.substr(0, fitting_prefix(rest, budget)));
      rest.remove_prefix(chunks.back().size());
    }
    if (rest.empty()) continue;
    open.emplace_back(rest);
    used += tokens + 1;
  }
  if (!open.empty()) chunks.push_back(join(open, "\n"));
  return chunks;
}

}  // namespace qorvane::context
