#pragma once

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "runtime/loop_deps.hpp"

/// The designer sub-agent that drafts a branch's candidate, its watcher, and the drafting tool it calls.
namespace qorvane::labs::evolution {

/// The designer's agent id; empty when there is no current agent or the spawn was refused.
std::string start_worker(const std::string& branch_id, const runtime::DepsPtr& deps, const Json& session,
                         std::string_view feedback = {});
/// Waits for the designer, then settles a branch that it left without a candidate.
void watch_worker(const std::string& branch_id, const std::string& worker_id, const std::string& root,
                  Seconds timeout = Seconds(1800));

/// Binds `evolve.lab_draft`.
void register_evolution_tools();

}  // namespace qorvane::labs::evolution
