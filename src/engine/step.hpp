#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/system_prompt.hpp"
#include "engine/tool_call.hpp"
#include "engine/turn_result.hpp"
#include "gateway/chat.hpp"
#include "runtime/debug_log.hpp"
#include "runtime/thread.hpp"

namespace qorvane::engine {

/// One round of prompt, request and tool calls. Each phase fills in its part.
struct Step {
  int index = 0;  ///< from 0
  int limit = 0;  ///< the turn's number of steps, as it stands now
  /// The last step of a turn of several: the model is given no tools and asked to wrap up.
  bool final = false;
  int64_t debug_loop = 0;

  ToolSet authorised;  ///< what may be dispatched
  ToolSet visible;     ///< whose schemas are sent
  SystemPrompt prompt;

  std::string user_message;  ///< the live state
  runtime::Thread outgoing;  ///< the thread as it is sent
  runtime::DebugEntry debug;
  gateway::ChatResult response;
  bool streamed = false;  ///< the host has seen the reply's text arrive

  bool discarded = false;          ///< an empty reply, neither shown nor recorded
  bool denied = false;             ///< the user refused a call, and the calls after it did not run
  bool sets_write_cap = false;     ///< a reply cut off at the output limit: its own writes lift no cap
  bool shown_as_markdown = false;  ///< as opposed to a one-line aside, or not at all
  std::string stopped_in;          ///< the tool, as shown, that was running when the user interrupted

  std::vector<CallRow> rows;
  /// Set by a call that declared the task complete or submitted a plan.
  CompletionSource signalled = CompletionSource::none;
  std::string summary;

  /// From 1, as in call ids, hooks and the journal.
  int number() const { return index + 1; }
  /// Text that simply ends: no calls, nothing cut off.
  bool is_plain_answer() const {
    return response.tool_calls.empty() && !response.reply.empty() && !response.truncated() &&
           is_one_of(response.finish_reason, {"", "stop", "end_turn"});
  }
  Strings tool_names() const {
    Strings names;
    for (const gateway::ToolCall& call : response.tool_calls) names.push_back(or_default(call.name, "?"));
    return names;
  }
};

/// What a phase leaves for the rest of its step. A plain ExitReason ends the turn.
class Verdict {
 public:
  Verdict(ExitReason reason) : exit_(reason) {}
  /// Ends the step; the next one tries again.
  static Verdict retry() { return {}; }

  const std::optional<ExitReason>& exit() const { return exit_; }

 private:
  Verdict() = default;
  std::optional<ExitReason> exit_;
};
/// No value: the step goes on.
using Stop = std::optional<Verdict>;

}  // namespace qorvane::engine
