#include "work/plan_mode.hpp"

#include "base/hash.hpp"
#include "base/locked.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "work/graph_store.hpp"
#include "work/tool_sets.hpp"

namespace qorvane::work::plan_mode {
namespace {

using foundation::AccountPath;

struct PlanState {
  bool active = false;
  std::string work_id;  ///< empty while waiting for the task
};
/// By working directory; each is read from its file on first use.
Locked<std::map<Path, PlanState>> states;

Path state_file(const Path& project) {
  Path file = foundation::account_path(AccountPath::plans_state);
  return file.replace_filename(
      fmt::format("{}-{}.json", file.stem().native(), sha256_hex(project.native()).substr(0, 16)));
}

PlanState get_state() {
  const Path project = current_dir();
  const auto known = states.lock();
  const auto [entry, is_new] = known->try_emplace(project);
  Json stored;
  if (is_new &&
      best_effort("load the plan mode state", [&] { stored = foundation::load_private_json(state_file(project)); }))
    entry->second = {stored["active"].as_bool(), stored["work_id"].str()};
  return entry->second;
}

/// Takes effect in this process even when it cannot be saved.
void set_state(const PlanState& state) {
  const Path project = current_dir();
  const auto known = states.lock();
  (*known)[project] = state;
  best_effort("save the plan mode state", [&] {
    if (!state.active) return void(remove_file(state_file(project)));
    const Json record = Json::object({{"project", project.native()}, {"active", true}, {"work_id", state.work_id}});
    foundation::save_json_atomic(state_file(project), record, {.mode = 0600});
  });
}

Path plan_file(const std::string& name) { return foundation::account_path(AccountPath::plans_dir) / (name + ".md"); }

void store_revision(const std::string& work_id, const std::string& content, const std::string& author) {
  GraphStore({}).transaction([&] {
    add_revision(work_id, content, author);
    make_dirs(plan_file(work_id).parent_path(), 0700);
    write_atomic(plan_file(work_id), content, {.mode = 0600, .sync = false});
  });
}

std::optional<std::string> current_text(const std::string& work_id) {
  const std::optional<WorkItem> work = get_work(work_id);
  const std::optional<Revision> revision = work ? get_revision(work_id, work->current_revision) : std::nullopt;
  return revision ? std::optional(revision->content) : std::nullopt;
}

std::vector<SavedPlan> loose_plan_files() {
  static const Regex heading(R"(^# +(.+))", Regex::multiline);
  std::vector<SavedPlan> plans;
  for (const Path& file : list_dir(foundation::account_path(AccountPath::plans_dir))) {
    const std::optional<FileStamp> stamp = file_stamp(file);
    if (file.extension() != ".md" || !stamp) continue;
    const std::string text = read_text(file).value_or("");
    const auto title = heading.search(text);
    plans.push_back(
        {file.stem(), title ? trim(title->view(1)) : file.stem().native(), file, stamp->mtime(), stamp->size});
  }
  std::ranges::sort(plans, std::greater(), &SavedPlan::mtime);
  return plans;
}

}  // namespace

bool is_plan_mode() { return get_state().active; }

bool is_pending_task() {
  bool pending = false;
  best_effort("check for a pending plan", [&] { pending = is_plan_mode() && !get_current_plan(); });
  return pending;
}

bool is_tool_allowed(std::string_view name) {
  return !is_plan_mode() || in_tool_set("plan_adds", name) ||
         (in_tool_set("read_only", name) && !in_tool_set("plan_removes", name));
}

std::string get_plan_prompt() {
  if (!is_plan_mode()) return {};
  std::optional<Plan> plan;
  best_effort("read the current plan", [&] { plan = get_current_plan(); });
  if (!plan) return data_prompt("prompts/work/plan_waiting.md");
  return fill(data_prompt("prompts/work/plan_active.md"), {{"task", plan->work.objective},
                                                           {"id", plan->work.id},
                                                           {"revision", std::to_string(plan->work.current_revision)},
                                                           {"status", std::string(to_string(plan->work.status))}});
}

void arm_plan_mode() { set_state({.active = true}); }

Plan enter_plan_mode(const std::string& task, const std::string& session_id) {
  const std::string work_id = GraphStore({}).transaction([&] {
    const std::string id = create_work(task, WorkStatus::draft, {}, session_id).id;
    store_revision(id, fill(data_text("work/plan_template.md"), {{"task", first_line(trim(task))}}), "system");
    return id;
  });
  set_state({true, work_id});
  return {require_work(work_id, {}), plan_file(work_id)};
}

void exit_plan_mode() {
  // A plan that was never approved must not go on naming the session's objective.
  best_effort("leave an unapproved plan", [] {
    const std::optional<Plan> plan = get_current_plan();
    if (plan && plan->work.approved_revision == 0) leave_work(plan->work.id);
  });
  set_state({});
}

void resume_plan(const WorkItem& work) { set_state({true, work.id}); }

std::optional<Plan> get_current_plan() {
  const std::string work_id = get_state().work_id;
  const std::optional<WorkItem> work = work_id.empty() ? std::nullopt : get_work(work_id);
  return work ? std::optional(Plan{*work, plan_file(work_id)}) : std::nullopt;
}

bool update_plan(const std::string& content) {
  const std::string work_id = get_state().work_id;
  return !work_id.empty() && best_effort("store a plan revision", [&] { store_revision(work_id, content, "ai"); });
}

std::optional<std::string> read_plan(const std::string& name) {
  static const Regex valid_name(R"([A-Za-z0-9][A-Za-z0-9._-]{0,127})");
  const std::string wanted = or_default(name, get_state().work_id);
  if (!valid_name.full_match(wanted)) return std::nullopt;
  std::optional<std::string> text;
  best_effort("read the plan text", [&] { text = current_text(wanted); });
  return text ? text : read_text(plan_file(wanted));
}

std::optional<Review> submit_current_plan(std::string* refusal) {
  try {
    const std::optional<Plan> plan = get_current_plan();
    if (!plan) throw WorkGraphError("there is no current plan");
    const std::string& id = plan->work.id;
    return GraphStore({}).transaction([&] {
      if (require_work(id, {}).status != WorkStatus::review_pending) submit_revision(id);
      const WorkItem work = require_work(id, {});
      return Review{work, get_revision(id, work.current_revision).value(), list_steps(id)};
    });
  } catch (const WorkGraphError& error) {
    if (refusal) *refusal = error.what();
    return std::nullopt;
  }
}

void approve_plan(const Review& review) {
  approve_revision(review.work.id, review.revision.revision, review.revision.content_sha);
  set_state({});
}

std::vector<SavedPlan> list_plans() {
  std::vector<SavedPlan> plans;
  for (const WorkItem& work : list_work()) {
    const Path file = plan_file(work.id);
    const std::optional<FileStamp> stamp = work.current_revision > 0 ? file_stamp(file) : std::nullopt;
    if (!stamp) continue;
    const auto size = static_cast<int64_t>(char_count(current_text(work.id).value_or("")));
    plans.push_back({work.id, work.objective, file, stamp->mtime(), size, std::string(to_string(work.status)),
                     work.current_revision});
  }
  return plans.empty() ? loose_plan_files() : plans;
}

}  // namespace qorvane::work::plan_mode
