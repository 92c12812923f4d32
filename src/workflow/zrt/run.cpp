#include "base/hash.hpp"
#include "engine/tool_scope.hpp"
#include "foundation/project.hpp"
#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"
#include "workflow/diagnostics/diagnostic.hpp"
#include "workflow/draw/lane.hpp"
#include "workflow/source_file.hpp"
#include "workflow/store/run_store.hpp"
#include "workflow/zrt/grammar.hpp"
#include "workflow/zrt/run_state.hpp"

namespace qorvane::workflow::zrt {
namespace {

using detail::Run;

/// What children may call: the run's scope, and never more than the caller itself may use, so that a
/// workflow is no way around an allow-list, a role or an employee's policy.
Strings child_tools(const RunOptions& options) {
  const runtime::AgentPtr parent = runtime::get_agent(options.parent_id);
  if (!parent) return options.tool_scope;
  Strings allowed;
  for (const std::string& name : engine::allowed_tool_names_for_state(*runtime::guarded(parent->state), parent->id)) {
    if (engine::tool_in_scope(name, options.tool_scope)) allowed.push_back(name);
  }
  if (allowed.empty()) allowed.emplace_back("__no_inherited_tools__");
  return allowed;
}

WorkflowRunResult failed_early(Run& run, std::string status_label, Json payload, std::string message) {
  {
    const std::lock_guard lock(run.lock);
    if (run.record) run.record->set("status", "failed");
  }
  detail::checkpoint(run, status_label, payload);
  release_written_stores();
  return {.ok = false, .msg = std::move(message)};
}

/// The coded diagnostics of a source that failed to compile, beside the message; a failure to make them
/// leaves the message alone.
void attach_diagnostics(WorkflowRunResult& result, const std::string& path, const std::string& source,
                        const std::optional<ZrtParseFailure>& failure, const Strings& errors, const Json& ast) {
  best_effort("diagnose the run file", [&] {
    const Diagnostics found = zrt_compile_diagnostics(path, source, failure, errors, ast);
    if (found.empty()) return;
    result.diagnostics = to_jsonable(found);
    result.pretty = render_pretty(found, "zrt", {{path, source}});
  });
}

std::string read_source(const std::string& path) { return read_source_file(path); }

void finish_record(Run& run, const std::string& status, const Json& agent_outputs, const Json& outputs) {
  const std::lock_guard lock(run.lock);
  if (!run.record) return;
  best_effort("reload the run record", [&] {
    if (auto stored = load_run(run.run_id, run.cwd)) run.record = std::move(*stored);
  });
  run.record->set("status", status);
  run.record->set("agentOutputs", agent_outputs.is_object() ? agent_outputs : Json::object());
  detail::checkpoint(run, "run_" + status, Json::object({{"outputs", outputs}}));
}

}  // namespace

Json WorkflowRunResult::to_json() const {
  Json out = Json::object({{"ok", ok}, {"msg", msg}});
  if (summary) out.set("summary", *summary);
  if (!outputs.is_null()) out.set("outputs", outputs);
  if (run_id) out.set("runId", *run_id);
  if (!diagnostics.is_null()) out.set("diagnostics", diagnostics);
  if (pretty) out.set("pretty", *pretty);
  if (!run.is_null()) out.set("run", run);
  if (!runs.is_null()) out.set("runs", runs);
  return out;
}

WorkflowRunResult run_zrt_file(const std::string& path, const RunOptions& options) {
  const auto run = std::make_shared<Run>();
  run->options = options;
  run->path = path;
  run->cwd = foundation::live_cwd();
  best_effort("record the run", [&] {
    Json fields = options.record_fields.is_object() ? options.record_fields : Json::object();
    fields.set("owner", this_process_owner());
    run->record = new_run("zrt", path, options.inputs.is_object() ? options.inputs : Json::object(), run->cwd, fields);
  });
  run->run_id = run->record ? (*run->record)["runId"].str() : "zrt-" + random_hex(12);
  detail::checkpoint(*run, "run_started", Json::object({{"path", path}}));

  std::string source;
  try {
    source = read_source(path);
  } catch (const std::exception& error) {
    return failed_early(*run, "read_failed", Json::object({{"error", error.what()}}),
                        fmt::format("zrt: cannot read '{}': {}", path, error.what()));
  }
  Json ast;
  Steps steps;
  try {
    ast = parse(source);
    steps = to_steps(ast);
  } catch (const ZrtParseError& error) {
    WorkflowRunResult failed = failed_early(*run, "parse_failed", Json::object({{"error", error.what()}}),
                                            fmt::format("zrt: parse error — {}", error.what()));
    attach_diagnostics(failed, path, source, ZrtParseFailure{error.what(), error.index()}, {}, Json());
    return failed;
  }
  // What compile refuses, limits included, is refused before anything runs, with the same diagnostics.
  Strings errors = validate(ast);
  if (errors.empty()) {
    const runtime::AgentPtr parent = runtime::get_agent(options.parent_id);
    errors = run_limits(ast, parent ? std::optional(runtime::guarded(parent->depth)) : std::nullopt);
  }
  if (!errors.empty()) {
    WorkflowRunResult failed = failed_early(*run, "validation_failed", Json::object({{"errors", errors}}),
                                            "zrt: validation errors:\n" + join(errors, "\n"));
    attach_diagnostics(failed, path, source, std::nullopt, errors, ast);
    return failed;
  }

  const std::vector<Json> declarations = file_declarations(ast);
  run->workflow_inputs = workflow_default_inputs(declarations, options.inputs);
  run->input_types = workflow_input_types(declarations);
  run->output_types = collect_agent_output_types(steps);
  run->manifest = build_workflow_manifest(steps);
  run->child_tools = child_tools(options);
  const std::string summary = join(summarize_steps(steps), "\n");
  detail::prepare_step_tasks(*run, steps);

  detail::Ctx top{.run = run, .parent_id = options.parent_id, .inherited_context = options.caller_context};
  detail::emit(*run, "workflow_started", Json::object({{"path", path}, {"stepCount", run->tasks.size()}}));
  detail::StepResult result = detail::run_sequence(steps, top);

  if (result.ok && !declarations.empty()) {
    const Strings gaps = io_contract_gaps(declarations[0], result.outputs, run->cwd.native());
    if (!gaps.empty()) {
      result.ok = false;
      result.msg = trim(result.msg + "\n\n" + contract_failure("ZRT workflow", gaps));
    }
  }
  const bool cancelled = top.aborted();
  // A cancelled run did not do its work, whatever its last step returned.
  if (cancelled) result.ok = false;
  const std::string status = cancelled ? "cancelled" : result.ok ? "completed" : "failed";
  finish_record(*run, status, result.agent_outputs, result.outputs);
  detail::emit(*run, "workflow_" + status,
               Json::object({{"path", path}, {"status", status}, {"outputs", result.outputs}}));
  release_written_stores();
  return {.ok = result.ok,
          .msg = fmt::format("ZRT run {}: {}\n\n{}\n\n{}", status, path, summary, result.msg),
          .summary = summary,
          .outputs = result.outputs.is_object() ? result.outputs : Json::object(),
          .run_id = run->record ? std::optional(run->run_id) : std::nullopt};
}

WorkflowRunResult compile_zrt_file(const std::string& path, std::optional<int> caller_depth) {
  std::string source;
  try {
    source = read_source(path);
  } catch (const std::exception& error) {
    return {.ok = false, .msg = fmt::format("zrt: cannot read '{}': {}", path, error.what())};
  }
  WorkflowRunResult result;
  Json ast;
  try {
    ast = parse(source);
  } catch (const ZrtParseError& error) {
    result.msg = fmt::format("zrt: parse error — {}", error.what());
    attach_diagnostics(result, path, source, ZrtParseFailure{error.what(), error.index()}, {}, Json());
    return result;
  }
  Strings errors = validate(ast);
  for (std::string& limit : run_limits(ast, caller_depth)) errors.push_back(std::move(limit));
  if (!errors.empty()) {
    result.msg = "zrt: validation errors:\n" + join(errors, "\n");
    attach_diagnostics(result, path, source, std::nullopt, errors, ast);
    return result;
  }
  const std::string summary = join(summarize_steps(to_steps(ast)), "\n");
  std::string msg = "ZRT compile OK\n" + summary;
  best_effort("draw the run lane", [&] { msg += "\n\n" + draw::render_lane_plain({.steps = ast}); });
  return {.ok = true, .msg = std::move(msg), .summary = summary};
}

WorkflowRunResult status(const std::string& run_id) {
  if (!run_id.empty()) {
    const auto run = load_run(run_id);
    if (!run || (*run)["kind"].str() != "zrt") return {.ok = false, .msg = "ZRT run not found: " + run_id};
    return {.ok = true,
            .msg = fmt::format("Run: {}\nStatus: {}\nSource: {}\nEvents: {}\nUpdated: {}", (*run)["runId"].str(),
                               shown_status(*run), (*run)["source"].str(), (*run)["events"].size(),
                               (*run)["updatedAt"].dump()),
            .run = *run};
  }
  Json runs = Json::array();
  Strings lines;
  for (const Json& run : list_run_summaries()) {
    if (run["kind"].str() != "zrt") continue;
    if (lines.size() < 20) {
      const int64_t events =
          run.has("events") ? static_cast<int64_t>(run["events"].size()) : run["eventCount"].as_int();
      lines.push_back(
          fmt::format("{}  {}  {}  events={}", run["runId"].str(), shown_status(run), run["source"].str(), events));
    }
    runs.push_back(run);
  }
  if (runs.empty()) return {.ok = true, .msg = "No ZRT workflow runs."};
  return {.ok = true, .msg = join(lines, "\n"), .runs = runs};
}

}  // namespace qorvane::workflow::zrt
