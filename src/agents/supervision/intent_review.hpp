#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "agents/supervision/intent_spec.hpp"
#include "base/enum_names.hpp"
#include "sessions/snapshot.hpp"

/// Compares the agent's opening moves with the agreed reading, and judges the agent's answer to a
/// correction against the request itself.
namespace qorvane::agents::supervision::intent {

enum class Severity { detail_gap, scope_error, critic_unsure };
inline constexpr EnumNames<Severity, 3> severities{{"detail_gap", "scope_error", "critic_unsure"}};

/// As numbered in the transcript of actions.
using StepNumbers = std::set<int64_t>;

struct Divergence {
  std::string requirement_id;
  StepNumbers steps;
  std::string what;
  std::string why;
};

struct Comparison {
  Severity severity = Severity::detail_gap;
  bool aligned = true;
  std::vector<Divergence> divergences;
  StepNumbers void_steps;  ///< whose output must be redone; of a scope error only
  Strings missing;         ///< requirements not yet addressed
  std::string next;
};

enum class Ruling { main_right, critic_right, unresolved };
inline constexpr EnumNames<Ruling, 3> rulings{{"main_right", "critic_right", "unresolved"}};

struct Judgement {
  Ruling verdict = Ruling::unresolved;
  std::string reason;
  Strings drop;  ///< ids of requirements
  std::vector<Requirement> add;
  std::string user_question;
};

Finding<Comparison> compare(const Spec& spec, const std::string& actions, const ModelFunction& model);
Finding<Judgement> judge_rebuttal(const std::string& task, const Spec& spec, const Comparison& comparison,
                                  const std::string& rebuttal, const ModelFunction& model);
/// Revises the spec by a judgement for the agent. What it adds must quote the task like all else.
void apply_resolution(Spec& spec, const Judgement& judgement, std::string_view task);
/// The question that would settle the dispute; empty when none is known.
std::string question_for_user(const Spec& spec, const Judgement& judgement);

// The blocks that the agent is sent.

std::string render_correction(const Comparison& comparison, const sessions::snapshot::Changes& touched);
/// These two are empty for a comparison without findings.
std::string render_note(const Comparison& comparison);
std::string render_challenge(const Comparison& comparison, int round);
std::string render_revision(const Judgement& judgement, const Spec& revised);
/// Has the agent ask the user or, where it may not, go on by the `assumed` reading.
std::string render_unresolved(const std::string& question, bool ask_user, const std::string& assumed);

}  // namespace qorvane::agents::supervision::intent
