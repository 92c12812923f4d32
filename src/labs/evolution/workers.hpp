#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "engine/seams.hpp"
#include "runtime/loop_deps.hpp"

/// The designer sub-agent that drafts a branch's candidate, its watcher, and the drafting tool it calls.
namespace qorvane::labs::evolution {

/// The designer's agent id; empty when there is no current agent or the spawn was refused.
/// `silent_note` is what the branch is told when the designer ends without a word.
std::string start_worker(const std::string& branch_id, const runtime::DepsPtr& deps, const Json& session,
                         std::string_view feedback = {},
                         std::string_view silent_note = "Evolution worker ended without drafting a candidate.");
/// Waits for the designer, then settles a branch that it left without a candidate.
void watch_worker(const std::string& branch_id, const std::string& worker_id, const std::string& root,
                  Seconds timeout = Seconds(1800),
                  std::string_view silent_note = "Evolution worker ended without drafting a candidate.");

/// Binds `evolve.lab_draft`.
void register_evolution_tools();

/// Takes a line "/evolve <idea>" typed during a turn: the branch is made and its designer started.
std::unique_ptr<engine::TurnObserver> watch_turn_for_ideas(engine::Turn& turn);

}  // namespace qorvane::labs::evolution
