#pragma once

#include "runtime/injected_input.hpp"

/// What the work-tracking commands share.
namespace qorvane::commands {

/// Has the input loop run a turn on the text once the command has returned.
inline void ask_agent(std::string text) {
  runtime::injected_inputs().push({.text = std::move(text), .kind = runtime::InjectedInput::Kind::dialogue});
}

}  // namespace qorvane::commands
