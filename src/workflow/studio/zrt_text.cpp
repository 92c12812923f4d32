// The session as ZRT text and back, its validation, and the pairing of its tasks with a run's step events. The text
// goes through the same grammar as any hand-written file, so what is validated, saved and run is one text.
#include "base/files.hpp"
#include "workflow/studio/session.hpp"
#include "workflow/zrt/grammar.hpp"
#include "workflow/zrt/steps.hpp"

namespace qorvane::workflow::studio {
namespace {

std::string pad(int depth) { return std::string(static_cast<size_t>(depth) * 2, ' '); }

// Builds "name?: type = value", leaving out each piece the parameter lacks. A source wins over a
// default: the optional parameter n of type int with source x and some default gives "n?: int =
// x".
std::string param_text(const Json& param) {
  std::string text = param["name"].str();
  if (param["optional"].as_bool()) text += "?";
  if (!param["type"].str().empty()) text += ": " + param["type"].str();
  const std::string value = param["source"].str().empty() ? param["default"].text() : param["source"].str();
  if (!value.empty()) text += " = " + value;
  return text;
}

/// " [in(...), out(...)]", or empty when no kind has a named parameter.
std::string io_text(const Json& io) {
  // The kinds are gathered apart, so one without named parameters leaves neither an empty "in()"
  // nor a stray comma. The text starts with its own space, and callers append it directly.
  Strings calls;
  for (const char* kind : {"in", "out"}) {
    Strings params;
    for (const Json& param : io[kind].items()) {
      if (!param["name"].str().empty()) params.push_back(param_text(param));
    }
    if (!params.empty()) calls.push_back(fmt::format("{}({})", kind, join(params, ", ")));
  }
  return calls.empty() ? "" : " [" + join(calls, ", ") + "]";
}

// Writes the agent's head, its tasks, then its sub-agents one level deeper. Name a with model m at
// depth 1 and no io gives "  #a@m# {". Tasks must come before children here, since agent_from_node
// refuses the other order on loading.
void write_agent(Strings& lines, const ZrtAgent& agent, int depth) {
  std::string head = pad(depth);
  if (agent.prompt_file) head += "(" + *agent.prompt_file + ")";
  head += "#" + agent.name;
  if (agent.model) head += "@" + *agent.model;
  if (agent.effort) head += ":" + *agent.effort;
  head += "#" + io_text(agent.io) + " {";
  lines.push_back(std::move(head));
  for (const auto& task : agent.tasks) lines.push_back(pad(depth + 1) + "-> " + task->text);
  for (const auto& child : agent.children) write_agent(lines, *child, depth + 1);
  lines.push_back(pad(depth) + "}");
}

// Keeps a field that is absent apart from one that is an empty string, because write_agent puts
// the "@" or ":" mark wherever a value is present.
std::optional<std::string> optional_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.str();
}

// Builds the agent and everything under it, or throws ValueError for a body the outline cannot
// hold. The parent pointer owns nothing; ownership runs downward through children.
std::unique_ptr<ZrtAgent> agent_from_node(const Json& node, ZrtAgent* parent) {
  auto agent = std::make_unique<ZrtAgent>();
  agent->name = node["name"].str();
  agent->parent = parent;
  agent->prompt_file = optional_text(node["promptFile"]);
  agent->model = optional_text(node["model"]);
  agent->effort = optional_text(node["effort"]);
  if (node["io"].is_object()) agent->io = node["io"];
  for (const Json& item : node["body"].items()) {
    const std::string& type = item["type"].str();
    if (type == "task") {
      // The outline keeps an agent's tasks before its sub-agents; a task after one would move on save and run.
      if (!agent->children.empty())
        throw ValueError(
            fmt::format("Tasks after a sub-agent inside #{}# are not editable in Workflow Studio yet; "
                        "the source was not modified",
                        agent->name));
      agent->tasks.push_back(std::make_unique<ZrtTask>(ZrtTask{.text = item["text"].str()}));
    } else if (type == "agent") {
      // The child keeps the raw address of this agent. Moving the unique_ptr on return leaves the
      // heap object where it is, so the address stays good.
      agent->children.push_back(agent_from_node(item, agent.get()));
    } else if (type == "parallel") {
      throw ValueError(fmt::format(
          "Nested parallel block inside #{}# is not editable in Workflow Studio yet; the source was not modified",
          agent->name));
    }
  }
  return agent;
}

// Appends one parsed node to the session. It may throw after part of a block was added, so the
// caller has to discard the session then, as load_zrt_text does. A node of another type, such as
// "workflow", adds nothing.
void add_top_level(ZrtSession& session, const Json& node) {
  const std::string& type = node["type"].str();
  if (type == "parallel") {
    // The calls before and after the loop bracket the block, so the members have to be appended
    // between them.
    session.toggle_parallel();
    for (const Json& member : node["body"].items()) {
      if (member["type"].str() != "agent")
        throw ValueError("Parallel blocks containing non-Agent nodes are not editable");
      session.nodes.push_back({.agent = agent_from_node(member, nullptr)});
      session.last_agent = session.nodes.back().agent.get();
    }
    session.toggle_parallel();
  } else if (type == "agent") {
    session.nodes.push_back({.agent = agent_from_node(node, nullptr)});
    session.last_agent = session.nodes.back().agent.get();
  } else if (type == "task") {
    session.nodes.push_back({.task = std::make_unique<ZrtTask>(ZrtTask{.text = node["text"].str()})});
  }
}

// Lists a step's own id before those in its body, depth first. bind_runtime_step_ids pairs by
// position, so a change of this order would mark the wrong tasks.
void collect_task_ids(const zrt::Steps& steps, Strings& ids) {
  for (const zrt::Step& step : steps) {
    if (step.kind == zrt::StepKind::task) ids.push_back(step.id);
    collect_task_ids(step.body, ids);
  }
}

}  // namespace

std::string session_to_zrt(const ZrtSession& session) {
  Strings lines;
  if (const std::string io = io_text(session.workflow_io); !io.empty()) {
    lines.push_back("@line" + io);
    lines.emplace_back();
  }
  // Tells whether the nodes now being written stand inside a parallel block, which indents them by
  // one level. A parallel block holding only agent a gives the lines "//", "  #a# {", "  }", "//"
  // and a blank one.
  bool in_block = false;
  for (const ZrtNode& node : session.nodes) {
    if (node.separator) {
      lines.emplace_back("//");
      in_block = node.separator->kind == SeparatorKind::parallel;
      if (!in_block) lines.emplace_back();
    } else if (node.agent) {
      write_agent(lines, *node.agent, in_block ? 1 : 0);
    } else {
      lines.push_back(std::string(in_block ? "  " : "") + "-> " + node.task->text);
    }
  }
  return join(lines, "\n") + "\n";
}

// Failures come back as a message in error, with no session beside it. Parsing is checked before
// the limits of the outline, so a broken source is reported as a parse error first.
LoadedSession load_zrt_text(std::string_view source, const std::string& root_name) {
  Json nodes;
  try {
    nodes = zrt::parse(source);
    // The steps themselves are dropped; the call stands here so that an error it raises is
    // reported before a session is built.
    zrt::to_steps(nodes);
  } catch (const Error& error) {
    return {.error = fmt::format("Parse error: {}", error.what())};
  }
  // session_to_zrt writes no comment blocks, so a session loaded from such a source would lose
  // them on saving.
  if (source.find("```") != std::string_view::npos)
    return {.error = "Comment blocks are not editable in Workflow Studio yet; the source was not modified"};
  ZrtSession session(root_name);
  try {
    for (const Json& node : nodes.items()) {
      // Once workflow_io is set, a later workflow node does not replace it.
      if (node["type"].str() == "workflow" && session.workflow_io.is_null() && node["io"].is_object())
        session.workflow_io = node["io"];
      add_top_level(session, node);
    }
  } catch (const ValueError& error) {
    return {.error = error.what()};
  }
  return {.session = std::move(session)};
}

LoadedSession load_zrt_file(const std::string& path, const std::string& root_name) {
  std::string source;
  try {
    source = read_bytes(path);
  } catch (const Error& error) {
    return {.error = error.what()};
  }
  return load_zrt_text(source, root_name);
}

// Checks the text that would be saved, not the tree. A failure to write or parse it becomes a
// single message, so callers see one list, where empty means valid.
Strings validate_session(const ZrtSession& session) {
  if (session.nodes.empty()) return {"Workflow is empty"};
  try {
    return zrt::validate(zrt::parse(session_to_zrt(session)));
  } catch (const std::exception& error) {
    return {fmt::format("Cannot validate workflow: {}", error.what())};
  }
}

// Gives each task the id of the step at the same position in the file, so the file must hold this
// very session. The returned map points into the session and must not outlive its tasks.
TasksByStep bind_runtime_step_ids(const ZrtSession& session, const std::string& zrt_path) {
  Strings ids;
  collect_task_ids(zrt::parse_zrt(read_bytes(zrt_path)), ids);
  const std::vector<ZrtTask*> tasks = session.all_tasks();
  // Compared before the first id is assigned, so a mismatch leaves the tasks as they were.
  if (ids.size() != tasks.size())
    throw ValueError(fmt::format("ZRT UI/runner task mismatch ({} != {})", tasks.size(), ids.size()));
  TasksByStep bound;
  for (size_t i = 0; i < ids.size(); ++i) {
    tasks[i]->step_id = ids[i];
    bound[ids[i]] = tasks[i];
  }
  return bound;
}

void apply_runtime_events(const TasksByStep& tasks, const Json& events, double now) {
  // A lone event is treated as a batch of one.
  const Json::Array batch = events.is_array() ? events.items() : Json::Array{events};
  for (const Json& event : batch) {
    if (!event.is_object()) continue;
    const auto found = tasks.find(event["stepId"].str());
    if (found == tasks.end()) continue;
    ZrtTask& task = *found->second;
    const std::string& type = event["type"].str();
    task.last_event = type;
    if (!event["agentId"].str().empty()) task.agent_id = event["agentId"].str();
    if (type == "step_started") {
      task.status = "running";
      // A step that starts again keeps its first start time but loses its end. Started at 5,
      // failed at 8 and started at 9, it is "running" with started_at 5 and no completed_at.
      if (!task.started_at) task.started_at = now;
      task.completed_at.reset();
    } else if (type == "step_completed" || type == "step_failed") {
      task.status = type == "step_completed" ? "done" : "error";
      task.completed_at = now;
    }
  }
}

}  // namespace qorvane::workflow::studio
