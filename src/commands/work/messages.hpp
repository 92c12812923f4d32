#pragma once

#include "base/error.hpp"
#include "runtime/injected_input.hpp"
#include "tui/console.hpp"

/// What the work-tracking commands share.
namespace qorvane::commands {

/// In green or in red.
inline void print_verdict(const Outcome& outcome) {
  tui::console().print_text(outcome.message, outcome ? "green" : "red");
}

/// Has the input loop run a turn on the text once the command has returned.
inline void ask_agent(std::string text) {
  runtime::injected_inputs().push({.text = std::move(text), .kind = runtime::InjectedInput::Kind::dialogue});
}

}  // namespace qorvane::commands
