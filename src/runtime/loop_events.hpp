#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace qorvane::runtime {

/// What a running turn tells its host.
struct LoopEvent {
  enum class Type {
    ai_stream,      ///< a piece of the reply
    ai_end,         ///< the streamed reply is complete
    ai,             ///< a reply that was not streamed, or a completion summary
    tool_started,   ///< `content` is the tool's display name
    tool_finished,  ///< likewise
    tool_output,    ///< the formatted output of the call that has just finished
    billing,        ///< the cost line
  };

  Type type;
  std::string content;
  std::string call_id;  ///< of a tool call
  std::string salient;  ///< the call's salient argument
  bool ok = true;       ///< whether a finished call succeeded

  /// The record as the event hub and remote hosts read it.
  Json to_json() const;
};

using LoopEvents = std::vector<LoopEvent>;
/// May be empty: the turn then runs without a display.
using EventsCallback = std::function<void(const LoopEvents&)>;

/// For a host that shows one conversation, such as an editor: the tool calls of the agents that a turn starts,
/// each under an id of its own and named for the agent bound to the calling thread, and none of their words,
/// which would read as the turn's own. Empty when `host` is.
EventsCallback agents_calls(EventsCallback host);

}  // namespace qorvane::runtime
