#include "labs/evolution/workers.hpp"

#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "engine/turn.hpp"
#include "labs/evolution/store.hpp"
#include "labs/worker.hpp"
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

class IdeaTaker final : public engine::TurnObserver {
 public:
  bool take_lab_command(engine::Turn& turn, const std::string& line) override {
    const auto [command, idea] = split_once(line, " ");
    if (command != "/evolve") return false;
    const Json branch = create_branch(idea);
    const std::string id = branch["id"].text();
    const std::string worker =
        start_worker(id, turn.deps, turn.session, {}, "Evolution worker ended without a candidate.");
    turn.console().print_format(worker.empty() ? "\n[cyan]Evolution Lab branch {} created.[/]"
                                               : "\n[cyan]Evolution Lab branch {} created; worker {} started.[/]",
                                id, worker);
    return true;
  }
};

}  // namespace

std::unique_ptr<engine::TurnObserver> watch_turn_for_ideas(engine::Turn& /*turn*/) {
  return std::make_unique<IdeaTaker>();
}

std::string start_worker(const std::string& branch_id, const runtime::DepsPtr& deps, const Json& session,
                         std::string_view feedback, std::string_view silent_note) {
  const std::string root = project_root().native();
  std::string worker =
      spawn_worker({.deps = deps,
                    .session = session,
                    .task = build_design_task(branch_id, feedback),
                    .name = "evolve-" + tail8(branch_id),
                    .state_overrides = Json::object({{"_evolution_lab_branch", true}, {"_evolution_lab_root", root}})});
  if (worker.empty()) return "";
  update_branch(branch_id, Json::object({{"status", "DESIGNING"}, {"worker_agent_id", worker}}));
  run_in_background("evolution-watch-" + tail8(branch_id), [branch_id, worker, root, note = std::string(silent_note)] {
    watch_worker(branch_id, worker, root, Seconds(1800), note);
  });
  return worker;
}

void watch_worker(const std::string& branch_id, const std::string& worker_id, const std::string& root, Seconds timeout,
                  std::string_view silent_note) {
  const WorkerEnd end = wait_for_worker(worker_id, timeout);
  const ProjectScope scope(root);
  const Json branch = read_branch(branch_id);
  if (branch.is_null() || !branch["candidate_id"].text().empty()) return;
  add_branch_note(branch_id, or_default(end.reply, silent_note), "worker-result");
  update_branch(branch_id, Json::object({{"status", end.done ? "NEEDS_USER" : "FAILED"}}));
}

void register_evolution_tools() { runtime::bind_tools("evolve", {{"evolve.lab_draft", draft}}); }

}  // namespace qorvane::labs::evolution
