#pragma once

#include "base/clock.hpp"
#include "base/json.hpp"
#include "memory/skills/result.hpp"

namespace qorvane::memory {

/// Copies the gateway's documentation skills into the user's root. It writes no code and never
/// replaces a directory of the user's own. Does nothing without a sign-in; every fault is a result.
SkillResults sync_gateway_skills(const Json& session, Seconds timeout = 4s);
/// The same in the background. The catalogue's next reader waits for it.
void start_gateway_sync(const Json& session);

}  // namespace qorvane::memory
