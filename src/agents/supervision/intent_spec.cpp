/*
 * Builds the reading of a request from model replies and renders it as text. build_spec() asks in
 * rounds, each showing the model the former round's usable spec as JSON, and validate_spec()
 * bounds each reply and keeps a requirement if its anchor is found in the task. The renderers then
 * word the spec for the side models and for the agent. A spec leaves build_spec() with an empty
 * branch_label, which IntentWatcher::contribute() fills in later.
 */
#include "agents/supervision/intent_spec.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agents/supervision/decision_tree.hpp"
#include "base/lists.hpp"
#include "base/utf8.hpp"

namespace qorvane::agents::supervision::intent {
namespace {

constexpr size_t max_questions = 8;
constexpr size_t max_tasks = 10;
constexpr size_t min_anchor_chars = 4;

// The position is the one in the reply, counted from 1 with skipped entries included: if the
// second requirement is dropped, a third one without an id is still R3.
std::string id_of(const Json& entry, char prefix, size_t position) {
  return or_default(one_line(entry["id"], 8), fmt::format("{}{}", prefix, position));
}

Strings read_path(const Json& reported) {
  Json::Array steps = as_list(reported);
  // The cut comes before the check, so malformed ids use up places too. Whether the ids form a
  // real path is left to DecisionTree::walk().
  keep_first(steps, max_tree_depth);
  Strings path;
  for (const Json& step : steps) {
    if (std::string id = one_line(step, 64); is_node_id(id)) path.push_back(std::move(id));
  }
  return path;
}

void add_requirements(Spec& spec, const Json& entries, std::string_view task) {
  for (size_t at = 0; at < entries.size() && spec.requirements.size() < max_requirements; ++at) {
    Requirement requirement = read_requirement(entries[at]);
    if (requirement.text.empty()) continue;
    // An entry without text is passed over silently, but one that does not quote the task is
    // counted for the journal. Entries after the twelfth accepted one are not looked at, so they
    // do not count.
    if (!is_anchored(requirement.anchor, task)) {
      ++spec.dropped_anchors;
      continue;
    }
    requirement.id = id_of(entries[at], 'R', at + 1);
    // A repeated id gets its position as a suffix, because judgements drop requirements by id: a
    // second "R1" in third place becomes "R1_3".
    if (std::ranges::count(spec.requirements, requirement.id, &Requirement::id) > 0) {
      requirement.id += fmt::format("_{}", at + 1);
    }
    spec.requirements.push_back(std::move(requirement));
  }
}

std::vector<OpenQuestion> read_questions(const Json& entries) {
  std::vector<OpenQuestion> questions;
  for (size_t at = 0; at < entries.size() && questions.size() < max_questions; ++at) {
    const Json& entry = entries[at];
    if (is_blank(entry["q"].text())) continue;
    // Anything but "evidence" under `needs` makes it a question for the user.
    questions.push_back({.id = id_of(entry, 'Q', at + 1),
                         .text = one_line(entry["q"], 250),
                         .needs_evidence = to_lower(trim(entry["needs"].str())) == "evidence",
                         .why = one_line(entry["why"], 200)});
  }
  return questions;
}

std::vector<Assumption> read_assumptions(const Json& entries) {
  std::vector<Assumption> assumptions;
  for (size_t at = 0; at < entries.size() && assumptions.size() < max_questions; ++at) {
    const Json& entry = entries[at];
    if (is_blank(entry["text"].text())) continue;
    assumptions.push_back({.id = id_of(entry, 'A', at + 1),
                           .text = one_line(entry["text"], 250),
                           .high_risk = to_lower(trim(entry["risk"].str())) == "high"});
  }
  return assumptions;
}

/// In the shape that the model is asked to write.
Json to_json(const Spec& spec) {
  Json::Array requirements, questions, assumptions;
  // The bindings go by the order of the fields. Reordering those of Requirement, which are all
  // strings, would still compile and put values under the wrong keys.
  for (const auto& [id, text, anchor] : spec.requirements) {
    requirements.push_back(Json::object({{"id", id}, {"text", text}, {"anchor", anchor}}));
  }
  for (const auto& [id, text, needs_evidence, why] : spec.open_questions) {
    questions.push_back(
        Json::object({{"id", id}, {"q", text}, {"needs", needs_evidence ? "evidence" : "user"}, {"why", why}}));
  }
  for (const auto& [id, text, high_risk] : spec.assumptions) {
    assumptions.push_back(Json::object({{"id", id}, {"text", text}, {"risk", high_risk ? "high" : "low"}}));
  }
  return Json::object({{"goal", spec.goal},
                       {"branch_path", spec.branch_path},
                       {"split_path", spec.split_path},
                       {"requirements", requirements},
                       {"out_of_scope", spec.out_of_scope},
                       {"deliverables", spec.deliverables},
                       {"open_questions", questions},
                       {"assumptions", assumptions},
                       {"task_breakdown", spec.task_breakdown}});
}

std::string round_message(const std::string& task, const Spec& prior, int round, const std::string& tree_block) {
  // An unusable prior, such as the empty Spec passed in the first round, adds no block of its own.
  const std::string deepen =
      prior.is_usable() ? prompt_text("self_ask_later_round", {{"spec", to_json(prior).dump({.indent = 1})}}) : "";
  return join_present({"REQUEST (verbatim — anchors must be quoted from this):\n" + task, tree_block, deepen,
                       fmt::format("Round {}. Return the JSON object now.", round)},
                      "\n\n");
}

}  // namespace

bool is_anchored(std::string_view anchor, std::string_view task) {
  // Both sides are folded alike, so the anchor "Fix  the Parser" matches "please fix the parser".
  // The minimum applies to the folded quote and keeps out scraps such as "fix", which would match
  // too easily.
  const std::string quote = case_fold(collapse_spaces(anchor));
  return char_count(quote) >= min_anchor_chars && contains(case_fold(collapse_spaces(task)), quote);
}

Requirement read_requirement(const Json& entry) {
  return {one_line(entry["id"], 8), one_line(entry["text"], 300), one_line(entry["anchor"], 300)};
}

Spec validate_spec(const Json& reply, std::string_view task) {
  Spec spec{.goal = one_line(reply["goal"], 300),
            .branch_path = read_path(reply["branch_path"]),
            .split_path = read_path(reply["split_path"]),
            .out_of_scope = line_list(reply["out_of_scope"], 8, 200),
            .deliverables = line_list(reply["deliverables"], 8, 200),
            .open_questions = read_questions(reply["open_questions"]),
            .assumptions = read_assumptions(reply["assumptions"]),
            .task_breakdown = line_list(reply["task_breakdown"], max_tasks, 200)};
  add_requirements(spec, reply["requirements"], task);
  return spec;
}

Finding<Spec> build_spec(const std::string& task, const ModelFunction& model, int rounds,
                         const std::string& tree_block) {
  if (is_blank(task)) return Finding<Spec>::failed("empty_input");
  Finding<Spec> latest;
  // Runs at least one round, even if `rounds` is zero or less. If round 3 fails, the spec of round
  // 2 is returned with round == 2; if round 1 fails, its failure is returned. A reply that leaves
  // the spec empty is no failure here, so the caller has to test is_usable().
  for (int round = 1; round <= std::max(1, rounds); ++round) {
    auto next = ask<Spec>(model, round_message(task, latest.value.value_or(Spec()), round, tree_block),
                          [&](const Json& reply) { return validate_spec(reply, task); });
    if (!next.value) return latest.value ? latest : next;
    latest = std::move(next);
    latest.value->round = round;
  }
  return latest;
}

// The comparing and judging models and the system prompt get this same text, so they share one
// wording. Empty fields leave no line, and of the assumptions just the high-risk ones appear.
std::string to_contract_text(const Spec& spec) {
  if (!spec.is_usable()) return "";
  Strings lines;
  const auto add = [&](std::string_view label, const std::string& text) {
    if (!text.empty()) lines.push_back(fmt::format("{}: {}", label, text));
  };
  add("Goal", spec.goal);
  add("Approach", spec.branch_label);
  for (const auto& [id, text, anchor] : spec.requirements) {
    lines.push_back(fmt::format("  {}. {}   (\"{}\")", id, text, anchor));
  }
  add("Deliverables", join(spec.deliverables, "; "));
  add("Out of scope", join(spec.out_of_scope, "; "));
  Strings risky;
  for (const Assumption& assumption : spec.assumptions) {
    if (assumption.high_risk) risky.push_back(assumption.text);
  }
  add("Unconfirmed assumptions", join(risky, "; "));
  return join(lines, "\n");
}

std::string render_understanding(const Spec& spec) {
  if (!spec.is_usable()) return "";
  return prompt_text("task_understanding",
                     {{"version", std::to_string(spec.version)}, {"reading", to_contract_text(spec)}});
}

std::string render_questions(const Spec& spec) {
  Strings lines;
  for (const auto& [id, text, needs_evidence, why] : spec.open_questions) {
    // Questions for the user are left out here; question_for_user() can bring one up when a
    // dispute stays unresolved.
    if (needs_evidence) lines.push_back(fmt::format("- {}: {}{}", id, text, why.empty() ? "" : " (" + why + ")"));
  }
  return lines.empty() ? "" : prompt_text("intent_questions", {{"questions", join(lines, "\n")}});
}

}  // namespace qorvane::agents::supervision::intent
