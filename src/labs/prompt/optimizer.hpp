#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "runtime/loop_deps.hpp"

/// The prompt optimiser: a complaint becomes a small additive block at the end of the project's
/// `cli.prop`, drafted by a background sub-agent and applied only by the user. Feedback, state and
/// candidates belong to the signed-in account, under its `prompts/` directory.
namespace qorvane::labs::prompt_opt {

inline constexpr std::array<std::string_view, 8> failure_categories{
    "Objective unclear", "Missing tool-use rule", "Missing completion criteria", "Weak safety boundary",
    "Bad output format", "Too much ambiguity",    "Model capability limitation", "Tool/environment limitation"};
bool is_failure_category(std::string_view category);

/// The blank structured report, for display.
std::string failure_template();

/// Never throws.
Json capture_feedback(std::string_view description, const Json& context = Json::object());
/// `report` holds task, expected, actual, category, minimal_fix and regression_tests. Never throws.
Json capture_structured_failure(const Json& report);
/// Newest first.
std::vector<Json> list_feedback(size_t limit = 20);

/// The optimiser's agent id; empty when the spawn was refused.
std::string spawn_optimizer(const std::string& feedback_id, const std::string& parent_id, runtime::DepsPtr deps,
                            const Json& session = Json::object());
/// Throws OsError when the candidate cannot be written.
Json draft_candidate(std::string_view feedback_id, std::string_view patch, std::string_view rationale);
/// Newest first.
std::vector<Json> list_candidates();
/// Null when there is none; without an id, the current optimisation's candidate.
Json read_candidate(std::string_view id = {});
/// A copy of the feedback's record, or of the current optimisation without an id; `{}` when none.
Json get_optimization_state(std::string_view feedback_id = {});
Outcome apply_candidate(std::string_view id = {}, bool force = false);
Outcome discard_candidate(std::string_view id = {});
/// Reads the saved optimisation state, once. Never throws.
void restore_state();
/// The notice for the prompt while an optimisation is in flight, drafted or applied; reads no file.
std::string get_prompt_opt_section();

}  // namespace qorvane::labs::prompt_opt
