#pragma once

#include <memory>

#include "commands/repl_context.hpp"
#include "ui/seams.hpp"

namespace qorvane::app {

/// The full-screen view of all agents for this REPL: it takes the screen from the REPL, runs on a thread of its own
/// and hands lines for the REPL's agent back to the input loop.
std::shared_ptr<ui::AgentsView> make_agents_view(const commands::ReplContext& repl);

}  // namespace qorvane::app
