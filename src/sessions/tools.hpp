#pragma once

namespace qorvane::sessions {

/// Offers the `snapshot.*` tools, and lets `think` search the step records.
void register_session_tools();

}  // namespace qorvane::sessions
