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

}  // namespace qorvane::runtime
