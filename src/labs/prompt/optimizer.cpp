#include "labs/prompt/optimizer.hpp"

#include <mutex>

#include "agents/children/spawn.hpp"
#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/sort.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "engine/prompt_blocks.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"
#include "labs/prompt/candidates.hpp"
#include "labs/prompt/store.hpp"
#include "labs/records.hpp"
#include "memory/memories/store.hpp"
#include "memory/skills/catalogue.hpp"
#include "memory/skills/loader.hpp"
#include "tools/catalog/wire.hpp"

namespace qorvane::labs::prompt_opt {
namespace {

using foundation::account_path;
using foundation::AccountPath;

constexpr std::string_view open_tag = "<prompt_opt_patch>";
constexpr std::string_view close_tag = "</prompt_opt_patch>";

struct State {
  bool restored = false;
  Json current;  ///< null when there is none
  Json records = Json::object();
};

using Guard = std::lock_guard<std::recursive_mutex>;

Path cli_prop() { return foundation::project_file(foundation::cwd_cli_prop); }

void ensure_dirs() { make_dirs(candidates_dir()); }

std::string live_prop() { return read_text(cli_prop()).value_or(""); }

State& instance() {
  static State state;
  return state;
}

/// Reads the state file once; before an account is chosen it waits for a later call.
void restore(State& s) {
  if (s.restored) return;
  const Path file = account_path(AccountPath::prompt_opt_state);
  s.restored = true;
  const Json saved = Json::parse_or_null(read_text(file).value_or(""));
  if (saved["optimizations"].is_object()) {
    for (const auto& [key, record] : saved["optimizations"].members()) {
      if (record.is_object()) s.records.set(key, record);
    }
    if (saved["current"].is_object()) s.current = saved["current"];
  } else if (saved.is_object() && !saved.empty()) {
    s.current = saved;
    if (const std::string id = saved["feedback_id"].text(); !id.empty()) s.records.set(id, saved);
  }
}

State& state() {
  State& s = instance();
  restore(s);
  return s;
}

void save_state(const Json& record = Json()) {
  State& s = state();
  if (const std::string id = record["feedback_id"].text(); !id.empty()) s.records.set(id, record);
  // The state in memory stays right until the process ends.
  best_effort("save the optimizer state", [&] {
    write_record(account_path(AccountPath::prompt_opt_state),
                 Json::object({{"current", s.current}, {"optimizations", s.records}}));
  });
}

void offer_current(const Json& record) {
  State& s = state();
  const std::string status = s.current["status"].text();
  if (s.current.is_null() || s.current["feedback_id"].text().empty() ||
      s.current["feedback_id"] == record["feedback_id"] || status == "applied" || status == "discarded") {
    s.current = record;
    save_state(record);
  } else {
    s.records.set(record["feedback_id"].text(), record);
  }
}

Json fresh_record(std::string_view feedback_id) {
  return Json::object({{"feedback_id", feedback_id}, {"candidate_id", nullptr}, {"status", "optimizing"}});
}

void append_feedback(const Json& entry) {
  // The entry is still returned; only the log misses it.
  best_effort("create the optimizer folders", ensure_dirs);
  foundation::append_json_line(account_path(AccountPath::prompt_feedback_log), entry, {.style = {.compact = true}});
}

void remember(memory::MemoryDraft draft) {
  // A memory is a convenience; the log holds the feedback.
  best_effort("keep the feedback as a memory", [&] {
    draft.type = "feedback";
    memory::write_memory(draft);
  });
}

std::string triage(std::string_view category) {
  if (category.empty()) {
    return "No failure category specified. Consider both cli.prop and skill issues. Check if any loaded skill's "
           "instructions might be causing the problem before assuming it's a cli.prop issue.";
  }
  if (is_one_of(category, {"Bad output format", "Objective unclear", "Too much ambiguity", "Weak safety boundary",
                           "Missing completion criteria"})) {
    return fmt::format(
        "Category '{}' → likely a cli.prop problem.\nFind which XML section of cli.prop is deficient (missing, vague "
        "or contradictory) and draft a <prompt_opt_patch> block for it with prompt.draft.",
        category);
  }
  if (is_one_of(category, {"Missing tool-use rule", "Tool/environment limitation"})) {
    return fmt::format(
        "Category '{}' → likely a SKILL problem.\n1. List the skills with skill.list.\n2. Load and read each "
        "relevant skill's SKILL.md (skill.load, fs.read).\n3. Find the skill whose instructions or tool "
        "descriptions caused the failure.\n4. Draft a skill patch with prompt.skill_patch.\nAlso check cli.prop, in "
        "case its skill-routing rules are deficient.",
        category);
  }
  if (category == "Model capability limitation") {
    return fmt::format(
        "Category '{}' → NOT fixable via prompt/skill changes.\nDraft a candidate with prompt.draft whose rationale "
        "explains the limitation, and leave its patch empty.",
        category);
  }
  return fmt::format("Category '{}' → unknown. Investigate both cli.prop and skills.", category);
}

std::string skill_catalogue() try {
  const Strings loaded = memory::loaded_skill_names();
  Strings lines;
  for (const memory::SkillMetadata& skill : memory::get_all_metadata()->shown_by_name()) {
    lines.push_back(fmt::format("  - {} [{}]: {}", skill.name, has_item(loaded, skill.name) ? "loaded" : "available",
                                first_chars(skill.description, 80)));
  }
  return lines.empty() ? "(no skills installed)" : join(lines, "\n");
} catch (const std::exception&) {
  return "(no skills installed)";
}

std::string optimizer_task(const std::string& feedback_id) {
  std::string report = fmt::format("(feedback id {} not found)", feedback_id);
  std::string category;
  for (const Json& entry : list_feedback(50)) {
    if (entry["id"].text() != feedback_id) continue;
    category = entry["category"].text();
    if (category.empty()) {
      report = entry["description"].text();
    } else {
      report = fmt::format(
          "- Task: {}\n- Expected: {}\n- Actual: {}\n- Category: {}\n- Minimal fix: {}\n- Regression tests: {}\n",
          entry["task"].text(), entry["expected"].text(), entry["actual"].text(), category, entry["minimal_fix"].text(),
          entry["regression_tests"].text());
    }
    break;
  }
  const auto prop = read_text(cli_prop());
  return fmt::format(
      "You are a prompt-optimisation sub-agent. Your job is to diagnose the root cause of the failure below and "
      "produce a small, additive patch that fixes it, or to explain why no prompt change can.\n\n"
      "## Failure Report\n{}\n\n## Triage\n{}\n\n## Skill Catalog\n{}\n\n## Current cli.prop (for reference)\n{}\n\n"
      "## Instructions\n{}",
      report, tools::rewrite_tool_refs(triage(category)), skill_catalogue(),
      prop ? first_chars(*prop, 4000) : "(cli.prop not found — will use default template)",
      tools::rewrite_tool_refs(fmt::format(
          "1. Load the `prompt-engineering` skill with skill.load for the patch guidelines.\n"
          "2. Follow the triage above.\n"
          "3. For a cli.prop problem, find the deficient XML section and call prompt.draft with `patch`, `rationale` "
          "and "
          "`feedback_id` \"{}\". The patch uses XML-style tags consistent with the template, does not redefine "
          "existing "
          "{{{{...}}}} slots or duplicate existing sections, is as small as possible, and adds no new placeholders.\n"
          "4. For a skill problem, inspect the skills with skill.list and skill.load, then draft with "
          "prompt.skill_patch "
          "(skill_name, skill_file, mode, patch, rationale, feedback_id) when that tool is offered.\n"
          "5. For a model limitation, call prompt.draft with an empty patch and a rationale that explains the "
          "limitation.\n"
          "6. Stop after drafting. Never apply anything: the user reviews and applies the candidate.",
          feedback_id)));
}

}  // namespace

bool is_failure_category(std::string_view category) {
  return std::find(failure_categories.begin(), failure_categories.end(), category) != failure_categories.end();
}

std::string failure_template() {
  std::string text =
      "Prompt version: v3\n\nFailure case:\nUser task: ____\nExpected behavior: ____\nActual behavior: ____\n\n"
      "Failure category:\n";
  for (std::string_view category : failure_categories) text += fmt::format("[ ] {}\n", category);
  return text + "\nMinimal fix:\n____\n\nRegression tests to rerun:\n____\n";
}

Json capture_feedback(std::string_view typed, const Json& context) {
  // Kept, and handed to an optimiser that sends it to the model: masked as everything the labs keep.
  const std::string description = labs::lab_masked(typed);
  const std::string id = new_id();
  const Json entry = Json::object({{"id", id},
                                   {"description", description},
                                   {"context", labs::lab_masked_value(context.is_object() ? context : Json::object())},
                                   {"created", prompt_lab::now_iso()}});
  append_feedback(entry);
  remember({.name = "prompt_opt_feedback_" + id,
            .description = "Prompt optimization feedback: " + first_chars(description, 80),
            .body = description,
            .importance = 0.7});
  return entry;
}

Json capture_structured_failure(const Json& report) {
  const std::string id = new_id();
  Json entry = Json::object({{"id", id}});
  for (const char* key : {"task", "expected", "actual", "category", "minimal_fix", "regression_tests"}) {
    entry.set(key, labs::lab_masked(report[key].text()));
  }
  const std::string task = entry["task"].str();
  const std::string actual = entry["actual"].str();
  entry.set("description", task.empty() && actual.empty() ? "" : task + " | " + actual);
  entry.set("context", Json::object({{"structured", true}}));
  entry.set("created", prompt_lab::now_iso());
  append_feedback(entry);
  remember({.name = "prompt_opt_failure_" + id,
            .description = fmt::format("Failure: {} — {}", entry["category"].str(), first_chars(task, 60)),
            .body = entry.pretty(),
            .importance = 0.8});
  return entry;
}

std::vector<Json> list_feedback(size_t limit) {
  std::vector<Json> entries;
  for (const std::string& line : split_lines(read_text(account_path(AccountPath::prompt_feedback_log)).value_or(""))) {
    if (Json entry = Json::parse_or_null(line); entry.is_object()) entries.push_back(std::move(entry));
  }
  std::reverse(entries.begin(), entries.end());
  if (entries.size() > limit) entries.resize(limit);
  return entries;
}

std::string spawn_optimizer(const std::string& feedback_id, const std::string& parent_id, runtime::DepsPtr deps,
                            const Json& session) {
  std::string child =
      agents::spawn_subagent({.parent_id = parent_id, .deps = std::move(deps), .session = session},
                             {.task = optimizer_task(feedback_id), .name = "prompt-opt-" + feedback_id});
  if (child.empty()) return "";
  Guard guard(module_lock());
  Json record = fresh_record(feedback_id);
  record.set("child_agent_id", child);
  record.set("started", prompt_lab::now_iso());
  state().records.set(feedback_id, record);
  offer_current(record);
  return child;
}

Json draft_candidate(std::string_view feedback_id, std::string_view patch, std::string_view rationale) {
  ensure_dirs();
  const std::string id = new_id();
  const std::string type = is_blank(patch) ? "model_limitation" : "cli_prop";
  const std::string feedback = one_line(feedback_id);
  const std::string text = fmt::format(
      "---\nid: {}\ncreated: {}\nstatus: draft\ntype: {}\nfeedback: \"{}\"\nbase_prop_sha: {}\n---\n\n"
      "# Prompt Optimization Candidate\n\n## Feedback\n{}\n\n## Rationale\n{}\n\n## Patch\n{}\n{}\n{}\n",
      id, prompt_lab::now_iso(), type, feedback, short_hash(live_prop()), feedback, rationale, open_tag, patch,
      close_tag);
  write_atomic(candidate_file(id), text);
  Guard guard(module_lock());
  const Json* known = state().records.find(feedback);
  Json record = known ? *known : fresh_record(feedback);
  record.set("candidate_id", id);
  record.set("status", "drafted");
  record.set("patch", patch);
  if (record["started"].text().empty()) record.set("started", prompt_lab::now_iso());
  state().records.set(feedback, record);
  offer_current(record);
  return Json::object({{"id", id},
                       {"status", "draft"},
                       {"type", type},
                       {"feedback", feedback},
                       {"rationale", rationale},
                       {"patch", patch}});
}

std::vector<Json> list_candidates() {
  ensure_dirs();
  std::vector<std::pair<int64_t, Json>> found;
  for (const Path& file : list_dir(candidates_dir())) {
    if (file.extension() != ".md") continue;
    const auto text = read_text(file);
    if (!text) continue;
    const Json parsed = parse_candidate(*text);
    Json row = Json::object({{"id", or_default(parsed["id"].text(), file.stem().string())},
                             {"status", or_default(parsed["status"].text(), "draft")},
                             {"type", or_default(parsed["type"].text(), "cli_prop")},
                             {"feedback", parsed["feedback"].text()},
                             {"created", parsed["created"].text()},
                             {"file", file.string()}});
    const auto stamp = file_stamp(file);
    found.emplace_back(stamp ? stamp->mtime_ns : 0, std::move(row));
  }
  stable_sort_by(found, [](const auto& each) { return each.first; }, std::greater<>());
  std::vector<Json> rows;
  for (auto& [mtime, row] : found) rows.push_back(std::move(row));
  return rows;
}

Json read_candidate(std::string_view id) {
  std::string wanted(id);
  if (wanted.empty()) {
    Guard guard(module_lock());
    wanted = state().current["candidate_id"].text();
  }
  if (!names_candidate(wanted)) return nullptr;
  const auto text = read_text(candidate_file(wanted));
  if (!text) return nullptr;
  Json record = parse_candidate(*text);
  record.set("id", wanted);
  return record;
}

Json get_optimization_state(std::string_view feedback_id) {
  Guard guard(module_lock());
  const Json& found = feedback_id.empty() ? state().current : state().records[feedback_id];
  return found.is_object() ? found : Json::object();
}

Outcome apply_candidate(std::string_view id, bool force) {
  Guard guard(module_lock());
  const Json candidate = read_candidate(id);
  if (candidate.is_null()) return Outcome::failure("No candidate found to apply.");
  const std::string cid = candidate["id"].str();
  const std::string patch = trim(candidate["patch"].text());
  if (patch.empty()) {
    return Outcome::failure(candidate["type"].text() == "model_limitation"
                                ? "This candidate records a model capability limitation and has no patch to apply. "
                                  "Review its rationale instead."
                                : "Candidate has no patch block.");
  }
  if (const Strings errors = prompt_lab::validate_patch_content(patch); !errors.empty()) {
    return Outcome::failure("Unsafe or incompatible prompt patch: " + join(errors, "; "));
  }
  const auto existing = read_text(cli_prop());
  const std::string live_sha = short_hash(existing.value_or(""));
  if (const std::string base = candidate["base_prop_sha"].text(); !force && !base.empty() && base != live_sha) {
    return Outcome::failure(fmt::format(
        "cli.prop has changed since this candidate was drafted (base sha {} → live {}). Re-run /prompt review or use "
        "force=true to override.",
        base, live_sha));
  }
  // A project without its own template keeps the default one under the patch.
  const std::string live = existing ? *existing : engine::generate_cli_prop_template();
  const std::string updated = fmt::format(
      "{}\n\n{}\n{}\n{}\n", trim_right(strip_blocks(live, open_tag, close_tag), "\n"), open_tag, patch, close_tag);
  // A second apply keeps the first backup, which holds the text from before any of its blocks.
  if (const Path backup = candidate_file(cid, ".prop.backup"); !path_exists(backup)) {
    try {
      write_atomic(backup, existing.value_or(""));
    } catch (const std::exception& error) {
      return Outcome::failure(fmt::format("Failed to back up cli.prop: {}", error.what()));
    }
  }
  try {
    make_dirs(cli_prop().parent_path());
    write_atomic(cli_prop(), updated);
  } catch (const std::exception& error) {
    return Outcome::failure(fmt::format("Failed to write cli.prop: {}", error.what()));
  }
  update_field(cid, "status", "applied");
  update_field(cid, "applied_sha", short_hash(updated));
  const std::string feedback = candidate["feedback"].text();
  const Json* known = state().records.find(feedback);
  Json record = known ? *known : fresh_record(feedback);
  record.set("candidate_id", cid);
  record.set("status", "applied");
  if (record["started"].text().empty()) record.set("started", prompt_lab::now_iso());
  state().current = record;
  save_state(record);
  return Outcome::success(fmt::format(
      "Candidate {} applied. Patch appended to cli.prop. Next loop iteration will use the new prompt (no /reload "
      "needed).",
      cid));
}

Outcome discard_candidate(std::string_view id) {
  Guard guard(module_lock());
  const auto existing = read_text(cli_prop());
  const std::string live = existing.value_or("");
  if (!contains(live, open_tag)) return Outcome::success("No patch block found in cli.prop (nothing to discard).");
  const std::string cid = or_default(id, state().current["candidate_id"].text());
  const Json candidate = cid.empty() ? Json() : read_candidate(cid);
  const std::string applied = candidate["applied_sha"].text();
  const std::string live_sha = short_hash(live);
  const Path backup = names_candidate(cid) ? candidate_file(cid, ".prop.backup") : Path();
  const bool has_backup = !backup.empty() && path_exists(backup);
  std::string restored;
  if (!candidate.is_null() && applied.empty() && !has_backup) {
    // Never applied: the block in cli.prop belongs to another candidate and stays.
    update_field(cid, "status", "discarded");
    return Outcome::success(fmt::format("Candidate {} was never applied; marked discarded. cli.prop unchanged.", cid));
  }
  if (has_backup) {
    if (!applied.empty() && applied != live_sha) {
      return Outcome::failure(fmt::format(
          "cli.prop changed after this candidate was applied (applied sha {} -> live {}). Refusing to overwrite "
          "later edits; review /prop diff first.",
          applied, live_sha));
    }
    const auto text = read_text(backup);
    if (!text) return Outcome::failure("Failed to read cli.prop backup: unreadable file");
    restored = *text;
  } else {
    if (!applied.empty() && applied != live_sha) {
      return Outcome::failure(fmt::format(
          "Backup for this candidate is missing and cli.prop has changed since apply (applied sha {} -> live {}). "
          "Review cli.prop manually before discarding.",
          applied, live_sha));
    }
    restored = strip_blocks(live, open_tag, close_tag);
  }
  try {
    write_atomic(cli_prop(), restored);
  } catch (const std::exception& error) {
    return Outcome::failure(fmt::format("Failed to write cli.prop: {}", error.what()));
  }
  if (has_backup) remove_file(backup);
  if (!candidate.is_null()) update_field(cid, "status", "discarded");
  const std::string feedback = or_default(candidate["feedback"].text(), state().current["feedback_id"].text());
  if (const Json* known = state().records.find(feedback); known && !feedback.empty()) {
    Json record = *known;
    record.set("status", "discarded");
    state().current = record;
    save_state(record);
  }
  return Outcome::success("Patch discarded. cli.prop reverted to its base template.");
}

void restore_state() {
  Guard guard(module_lock());
  best_effort("restore the optimizer state", [] { restore(instance()); });
}

std::string get_prompt_opt_section() {
  Json current;
  {
    Guard guard(module_lock());
    current = instance().current;  // only what is in memory: the notice reads no file
  }
  const std::string cid = or_default(current["candidate_id"].text(), "?");
  const std::string status = current["status"].text();
  if (status == "optimizing") {
    return "\n[PROMPT OPT: OPTIMIZING]\nA background sub-agent is drafting a prompt-optimization patch based on user "
           "feedback. Your current prompt is UNCHANGED — keep working on the user's task normally. The candidate "
           "will arrive via your inbox when ready; the user will review and apply it.\n";
  }
  if (status == "drafted") {
    return fmt::format(
        "\n[PROMPT OPT: CANDIDATE READY]\nA prompt-optimization candidate ({}) has been drafted and is awaiting user "
        "review. Your current prompt is still the original. Tell the user they can run /prompt review and /prompt "
        "apply.\n",
        cid);
  }
  if (status == "applied") {
    return fmt::format(
        "\n[PROMPT OPT: PATCH ACTIVE]\nA prompt-optimization patch ({}) has been applied to your cli.prop. Follow the "
        "<prompt_opt_patch> block in your system prompt. If the patch is counterproductive, tell the user to run "
        "/prompt discard.\n",
        cid);
  }
  return "";
}

}  // namespace qorvane::labs::prompt_opt
