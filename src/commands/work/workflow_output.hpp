#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/event.hpp"
#include "base/json.hpp"
#include "base/scope.hpp"

/// What the workflow commands share: how a result and a progress line look, where their events go,
/// and the Esc key that stops a run started at the prompt.
namespace qorvane::commands {

/// A heading ("✓ ZRT complete", "Ⅱ ZRN paused", "✗ ZRN failed") and the body as plain text. At a terminal,
/// a row of a successful result's drawing wider than the screen is cut to it with a mark rather than folded.
void print_workflow_result(std::string_view kind, bool ok, bool paused, const std::string& body);
/// Each line that holds line-drawing characters and takes more than `columns` cells, cut to them with "…".
std::string fit_drawing(const std::string& text, int columns);
/// The symbol in its style, then the message.
void print_event_line(std::string_view symbol, std::string_view style, const std::string& message);
/// Hands events to the event hub under the current agent and its terminal, then to `print`.
std::function<void(const Json::Array&)> hub_then(std::function<void(const Json&)> print);
/// While it lives, Esc sets `stop`; the lines typed meanwhile run once it ends.
ScopeExit stop_on_escape(const Event& stop);

}  // namespace qorvane::commands
