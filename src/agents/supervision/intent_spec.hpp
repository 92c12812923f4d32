#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/supervision/side_call.hpp"

/// The agreed reading of a request. The auxiliary model writes it, but a requirement survives only when
/// it quotes the request, so the reading can never add to what the user asked.
namespace qorvane::agents::supervision::intent {

inline constexpr size_t max_requirements = 12;

struct Requirement {
  std::string id;
  std::string text;
  std::string anchor;  ///< the user's own words
};

struct OpenQuestion {
  std::string id;
  std::string text;
  bool needs_evidence = false;  ///< the agent can look it up; otherwise only the user can say
  std::string why;
};

struct Assumption {
  std::string id;
  std::string text;
  bool high_risk = false;
};

struct Spec {
  std::string goal;
  Strings branch_path;       ///< the reported walk through the task tree
  std::string branch_label;  ///< what that walk validly reaches
  Strings split_path;        ///< the reported walk through the decomposition tree
  std::vector<Requirement> requirements;
  Strings out_of_scope;
  Strings deliverables;
  std::vector<OpenQuestion> open_questions;
  std::vector<Assumption> assumptions;
  Strings task_breakdown;
  int dropped_anchors = 0;  ///< requirements that did not quote the request
  int round = 0;            ///< of self-questioning, that produced it
  int version = 1;          ///< raised by each revision

  bool is_usable() const { return !requirements.empty() || !goal.empty(); }
};

/// Whether `anchor` quotes the task, white space and case aside.
bool is_anchored(std::string_view anchor, std::string_view task);
/// Within its bounds, and not yet checked against the request.
Requirement read_requirement(const Json& entry);
/// Holds a reply to its bounds and drops the requirements without an anchor.
Spec validate_spec(const Json& reply, std::string_view task);
/// Each round deepens the one before. The first failure ends them, and keeps what there is.
Finding<Spec> build_spec(const std::string& task, const ModelFunction& model, int rounds,
                         const std::string& tree_block);

// Each of these is empty when there is nothing to say.

/// The reading as plain lines.
std::string to_contract_text(const Spec& spec);
/// The system prompt's `<task_understanding>` section.
std::string render_understanding(const Spec& spec);
/// The `<intent_questions>` block: what the agent is to look up.
std::string render_questions(const Spec& spec);

}  // namespace qorvane::agents::supervision::intent
