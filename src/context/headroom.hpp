#pragma once

#include "runtime/state.hpp"
#include "runtime/thread.hpp"

/// What a step tells its tools about the context: how much room is left, and what the model can still see.
namespace qorvane::context {

/// Notes the thread's size and the sizes of a file page and a tool result in the state.
void publish_context_headroom(const runtime::Thread& thread, runtime::AgentState& state);

/// The thread with stubs for the file pages that are no longer live. Notes the lines that stay
/// verbatim in `_visible_reads`, so that reading them again can be refused.
runtime::Thread project_paged_reads(runtime::Thread thread, runtime::AgentState& state);

}  // namespace qorvane::context
