#include "labs/evolution/workers.hpp"

#include "agents/children/progress.hpp"
#include "agents/children/spawn.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "labs/evolution/store.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/tool_registry.hpp"

namespace qorvane::labs::evolution {
namespace {

std::string tail8(std::string_view id) { return last_chars(id, 8); }

runtime::ToolResult draft(const Json& args, runtime::ToolCtx& ctx) {
  if (!ctx.state->flag("_evolution_lab_branch")) {
    return Json::object({{"ok", false}, {"error", "evolve.lab_draft is only for Evolution Lab designers"}});
  }
  try {
    const ProjectScope scope(ctx.state->text("_evolution_lab_root"));
    const Json candidate =
        draft_candidate({.branch_id = args["branch_id"].text(),
                         .title = args["title"].text(),
                         .target_type = args["target_type"].text(),
                         .name = args["name"].text(),
                         .files = args["files"].is_array() ? args["files"] : Json::array(),
                         .description = args["description"].text(),
                         .dependencies = args["dependencies"].is_array() ? args["dependencies"] : Json::array(),
                         .tests = args["tests"].is_array() ? args["tests"] : Json::array()});
    return Json::object({{"ok", true},
                         {"result", fmt::format("Candidate {} drafted for branch {}. Stop here: the user reviews, "
                                                "tests and activates it.",
                                                candidate["id"].text(), candidate["branch_id"].text())},
                         {"candidate_id", candidate["id"]},
                         {"candidate_sha256", candidate["candidate_sha256"]}});
  } catch (const Error& error) {
    return Json::object({{"ok", false}, {"error", error.what()}});
  }
}

}  // namespace

std::string start_worker(const std::string& branch_id, const runtime::DepsPtr& deps, const Json& session,
                         std::string_view feedback) {
  const runtime::AgentPtr parent = runtime::get_current_agent();
  if (!parent) return "";
  const std::string task = build_design_task(branch_id, feedback);
  const std::string root = project_root().native();
  const std::string worker = agents::spawn_subagent(
      {.parent_id = parent->id, .deps = deps, .session = session},
      {.task = task,
       .name = "evolve-" + tail8(branch_id),
       .state_overrides = Json::object({{"_evolution_lab_branch", true}, {"_evolution_lab_root", root}}),
       .report_to_parent = false});
  if (worker.empty()) return "";
  update_branch(branch_id, Json::object({{"status", "DESIGNING"}, {"worker_agent_id", worker}}));
  run_in_background("evolution-watch-" + tail8(branch_id),
                    [branch_id, worker, root] { watch_worker(branch_id, worker, root); });
  return worker;
}

void watch_worker(const std::string& branch_id, const std::string& worker_id, const std::string& root,
                  Seconds timeout) {
  const runtime::AgentPtr ended = agents::wait_for_agent(worker_id, {.timeout = timeout});
  const ProjectScope scope(root);
  const Json branch = read_branch(branch_id);
  if (branch.is_null() || !branch["candidate_id"].text().empty()) return;
  std::string reply;
  bool done = false;
  if (ended) {
    const auto lock = runtime::lock_registry();
    reply = trim(or_default(ended->last_reply, ended->result));
    done = ended->status == runtime::AgentStatus::done;
  }
  add_branch_note(branch_id, or_default(reply, "Evolution worker ended without drafting a candidate."),
                  "worker-result");
  update_branch(branch_id, Json::object({{"status", done ? "NEEDS_USER" : "FAILED"}}));
}

void register_evolution_tools() { runtime::bind_tools("evolve", {{"evolve.lab_draft", draft}}); }

}  // namespace qorvane::labs::evolution
