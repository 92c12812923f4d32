#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/locked.hpp"
#include "base/scope.hpp"
#include "tui/console.hpp"
#include "tui/text.hpp"

/// The transient rows under the transcript while a turn waits for the model or for a tool.
namespace qorvane::engine {

/// The label with a bright band running through it; plain under the mono theme.
tui::Text shimmer_label(std::string_view label, Seconds elapsed);

/// The model that was chosen, else the one that the gateway last served.
std::string live_status_model();

/// Spinner, shimmering label and seconds; from 72 cells on also the model, `gear` and the mode.
tui::Text status_heading(std::string_view label, Seconds elapsed, int width, std::string_view gear = {});

/// "Reading" for `fs.read`, "Working" for a tool without a verb of its own.
std::string_view activity_verb(std::string_view tool_name);

/// Reassures the user during a long wait for a model that thinks hard: the longest phrasing that fits
/// `width` (0: any). Empty when there is no cause.
std::string slow_thinking_hint(std::string_view gear, Seconds elapsed, bool has_reply, int width = 0);

/// What has arrived of a streamed reply.
struct StreamState {
  std::string reply;
  std::string command;  ///< the tool call being written, as the user knows the tool
  std::string gear;     ///< the reasoning effort that the gateway reports serving
};

tui::Block activity_rows(std::string_view label, std::string_view detail, Seconds elapsed, int console_width);
tui::Block thinking_rows(const StreamState& stream, Seconds elapsed, int console_width);

/// Shows a tool call's row until the scope ends. A quick call never paints, so many of them do not strobe.
ScopeExit activity_status(tui::Console& console, std::string_view tool_name, std::string detail);
/// Shows a request's row, with the end of its reply, until the scope ends.
ScopeExit thinking_status(tui::Console& console, std::shared_ptr<const Locked<StreamState>> stream);

}  // namespace qorvane::engine
