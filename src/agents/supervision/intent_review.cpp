/*
 * Turns model replies about the agent's work into bounded values, and those values into the blocks
 * the agent is sent. compare() and judge_rebuttal() each fill a prompt and hand ask() a reader
 * that caps and normalises the reply, so a reply with gaps still gives a complete value. A
 * judgement flows back into the spec through apply_resolution(), which has to run before
 * render_revision(), because that prints the raised version. Nothing is stored here: the caller
 * keeps the spec and the comparison between calls.
 */
#include "agents/supervision/intent_review.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace qorvane::agents::supervision::intent {
namespace {

constexpr size_t max_divergences = 6;
constexpr size_t max_additions = 6;
constexpr size_t max_steps = 20;
constexpr size_t max_paths_listed = 15;

// The cap counts entries as they are read, before the set sorts them and drops repeats: [5, 2, 5]
// uses three of the twenty places and gives {2, 5}.
StepNumbers read_steps(const Json& list) {
  std::vector<int64_t> steps;
  for (const Json& item : list.items()) {
    if (const auto step = item.to_int(); step && steps.size() < max_steps) steps.push_back(*step);
  }
  return {steps.begin(), steps.end()};
}

// A severity that is absent or unknown becomes detail_gap, which leads to a note at most and opens
// no dispute.
Comparison read_comparison(const Json& reply) {
  Comparison comparison{
      .severity = severities.parse(to_lower(trim(reply["severity"].str()))).value_or(Severity::detail_gap),
      .missing = line_list(reply["missing"], 8, 40),
      .next = one_line(reply["next"], 250)};
  for (const Json& entry : reply["divergences"].items()) {
    if (is_blank(entry["what"].text()) || comparison.divergences.size() == max_divergences) continue;
    comparison.divergences.push_back({.requirement_id = one_line(entry["req_id"], 8),
                                      .steps = read_steps(entry["steps"]),
                                      .what = one_line(entry["what"], 200),
                                      .why = one_line(entry["why"], 200)});
  }
  // A scope error overrides whatever the reply says about alignment, and it is the one severity
  // whose void steps are read.
  if (comparison.severity == Severity::scope_error) {
    comparison.aligned = false;
    comparison.void_steps = read_steps(reply["void_steps"]);
  } else if (reply.has("aligned")) {
    comparison.aligned = affirms(reply["aligned"]);
  } else {
    // Without the field, alignment is inferred: detail_gap with no divergences counts as aligned,
    // while a divergence or critic_unsure does not.
    comparison.aligned = comparison.severity == Severity::detail_gap && comparison.divergences.empty();
  }
  return comparison;
}

// An unreadable verdict counts as unresolved and so favours neither side. Additions are capped
// here, but apply_resolution() is what checks them against the task.
Judgement read_judgement(const Json& reply) {
  Judgement judgement{.verdict = rulings.parse(to_lower(trim(reply["verdict"].str()))).value_or(Ruling::unresolved),
                      .reason = one_line(reply["reason"], 300),
                      .drop = line_list(reply["spec_fix"]["drop"], 8, 8),
                      .user_question = one_line(reply["user_question"], 300)};
  for (const Json& entry : reply["spec_fix"]["add"].items()) {
    Requirement addition = read_requirement(entry);
    if (!addition.text.empty() && judgement.add.size() < max_additions) judgement.add.push_back(std::move(addition));
  }
  return judgement;
}

// Gives one line per divergence, such as "- [R2] wrong file at steps 2, 5 — reason", without the
// id, steps or reason where these are empty. Unaddressed requirements add a last line, so the
// result can be non-empty without a single divergence.
std::string render_flagged(const Comparison& comparison) {
  Strings lines;
  for (const auto& [requirement_id, steps, what, why] : comparison.divergences) {
    std::string line = requirement_id.empty() ? "- " + what : fmt::format("- [{}] {}", requirement_id, what);
    if (!steps.empty()) line += fmt::format(" at step{} {}", steps.size() > 1 ? "s" : "", fmt::join(steps, ", "));
    lines.push_back(join_present({line, why}, " — "));
  }
  if (!comparison.missing.empty()) lines.push_back("- not yet addressed: " + join(comparison.missing, ", "));
  return join(lines, "\n");
}

// Takes the list by value because it shortens it. Fifteen paths are printed as they are; sixteen
// become fifteen and " …", which shows that the list is cut.
std::string path_group(std::string_view label, Strings paths) {
  if (paths.empty()) return "";
  const bool more = paths.size() > max_paths_listed;
  if (more) paths.resize(max_paths_listed);
  return fmt::format("{}: {}{}", label, join(paths, ", "), more ? " …" : "");
}

/// A further line of a block, or nothing.
std::string line_after(std::string_view lead, const std::string& text) {
  return text.empty() ? "" : fmt::format("\n{}{}", lead, text);
}

}  // namespace

Finding<Comparison> compare(const Spec& spec, const std::string& actions, const ModelFunction& model) {
  // An unusable spec or a blank list of actions fails at once, without a model call, since there
  // is nothing to compare.
  if (!spec.is_usable() || is_blank(actions)) return Finding<Comparison>::failed("empty_input");
  const std::string message =
      prompt_text("compare_request", {{"reading", to_contract_text(spec)}, {"actions", actions}});
  return ask<Comparison>(model, message, read_comparison);
}

Finding<Judgement> judge_rebuttal(const std::string& task, const Spec& spec, const Comparison& comparison,
                                  const std::string& rebuttal, const ModelFunction& model) {
  const std::string message = prompt_text("judge_request", {{"task", task},
                                                            {"reading", to_contract_text(spec)},
                                                            {"flagged", render_flagged(comparison)},
                                                            {"rebuttal", one_line(rebuttal, 2000)}});
  return ask<Judgement>(model, message, read_judgement);
}

void apply_resolution(Spec& spec, const Judgement& judgement, std::string_view task) {
  auto& requirements = spec.requirements;
  // Dropping comes first, so that the places it frees count for the additions. With twelve
  // requirements, one drop makes room for one addition, and a second one is ignored.
  std::erase_if(requirements, [&](const Requirement& each) { return has_item(judgement.drop, each.id); });
  for (Requirement addition : judgement.add) {
    if (!is_anchored(addition.anchor, task)) {
      ++spec.dropped_anchors;
    } else if (requirements.size() < max_requirements) {
      if (addition.id.empty()) addition.id = fmt::format("R{}", requirements.size() + 1);
      requirements.push_back(std::move(addition));
    }
  }
  // The version rises even if nothing was dropped or added, because
  // IntentWatcher::take_injections() reads a version above 1 as a sign that the agent was upheld.
  ++spec.version;
}

std::string question_for_user(const Spec& spec, const Judgement& judgement) {
  if (!judgement.user_question.empty()) return judgement.user_question;
  // Looks for needs_evidence == false, the first question that is for the user. What the agent
  // could look up is no reason to ask.
  const auto open = std::ranges::find(spec.open_questions, false, &OpenQuestion::needs_evidence);
  return open != spec.open_questions.end() ? open->text : "";
}

std::string render_correction(const Comparison& comparison, const sessions::snapshot::Changes& touched) {
  const std::string files = join_present({path_group("added", touched.added), path_group("modified", touched.modified),
                                          path_group("deleted", touched.deleted)},
                                         "; ");
  // A correction is sent even when the comparison names no divergence, so a general line stands in
  // for missing findings. The lines on void steps and files vanish when empty.
  const std::string findings =
      or_default(render_flagged(comparison), "- the actions do not match the agreed reading") +
      line_after("Steps considered void: ", fmt::to_string(fmt::join(comparison.void_steps, ", "))) +
      line_after(
          "Files touched since the checkpoint (nothing has been reverted; `/undo` would not remove newly created "
          "files) — ",
          files);
  return prompt_text("intent_correction",
                     {{"severity", std::string(severities.name(comparison.severity))},
                      {"findings", findings},
                      {"next", or_default(comparison.next, "Reconcile with the agreed reading before continuing.")}});
}

std::string render_note(const Comparison& comparison) {
  const std::string findings = render_flagged(comparison);
  return findings.empty() ? "" : prompt_text("intent_note", {{"findings", findings}});
}

std::string render_challenge(const Comparison& comparison, int round) {
  const std::string findings = render_flagged(comparison);
  if (findings.empty()) return "";
  return prompt_text("intent_challenge", {{"round", std::to_string(round)}, {"findings", findings}});
}

std::string render_revision(const Judgement& judgement, const Spec& revised) {
  return prompt_text("intent_revision", {{"version", std::to_string(revised.version)},
                                         {"reason", line_after("What it got wrong: ", judgement.reason)}});
}

std::string render_unresolved(const std::string& question, bool ask_user, const std::string& assumed) {
  // Both outcomes work without a known question, as each has its own fallback wording. An empty
  // assumption just loses its line.
  if (ask_user) {
    return prompt_text("intent_ask_user",
                       {{"question", or_default(question, "Which reading of the request is intended?")}});
  }
  return prompt_text("intent_assume", {{"question", or_default(question, "the disputed reading of the request")},
                                       {"assumption", line_after("  Assuming: ", assumed)}});
}

}  // namespace qorvane::agents::supervision::intent
