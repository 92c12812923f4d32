#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/thread.hpp"

namespace qorvane::agents::supervision {

/// What the agent did, one line for each message, numbered by its place in the thread. Lines are
/// shortened, then dropped from the oldest end, until all fit in `budget` characters.
///
/// `anchor` is the id of the last message that was judged before: the summary takes up from there, or
/// covers the whole thread when that message has been compacted away. Without one it covers the
/// latest messages.
std::string summarize_actions(const runtime::Thread& thread, size_t budget, std::optional<uint64_t> anchor = {});

/// What one call to the auxiliary model may carry of it.
size_t action_budget();

}  // namespace qorvane::agents::supervision
