#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

/// What the Workflow Studio edits: a tree of agents and their task lines, with parallel-block markers
/// between the top-level nodes, and the one agent that takes what is added without a name. Plain data
/// owned by the screen's thread; a run changes only the runtime fields of tasks, on that same thread.
namespace qorvane::workflow::studio {

struct ZrtTask {
  std::string text;
  std::string status = "pending";  ///< "pending", "running", "done" or "error"
  std::string step_id;
  std::string agent_id;
  std::string last_event;
  std::optional<double> started_at, completed_at;  ///< wall-clock seconds

  void reset_runtime() { *this = ZrtTask{.text = text}; }
};

enum class SeparatorKind { parallel, end };

struct ZrtSeparator {
  SeparatorKind kind = SeparatorKind::parallel;
};

struct ZrtAgent {
  std::string name;
  std::vector<std::unique_ptr<ZrtTask>> tasks;
  std::vector<std::unique_ptr<ZrtAgent>> children;
  ZrtAgent* parent = nullptr;
  std::optional<std::string> prompt_file, model, effort;
  Json io;  ///< `{"in": [...], "out": [...]}`, null when none

  /// Its own tasks, then those of each child in order.
  std::vector<ZrtTask*> all_tasks() const;
  ZrtAgent* child(std::string_view child_name) const;
  /// Whether `other` is this agent or lies below it.
  bool contains(const ZrtAgent* other) const;
};

/// A top-level node: exactly one of the three is set.
struct ZrtNode {
  std::unique_ptr<ZrtAgent> agent;
  std::unique_ptr<ZrtTask> task;
  std::unique_ptr<ZrtSeparator> separator;

  const void* key() const;
};

class ZrtSession {
 public:
  std::string root_name = "primary";
  std::vector<ZrtNode> nodes;
  Json workflow_io;  ///< the file-level declaration, null when none
  bool parallel_open = false;
  ZrtAgent* last_agent = nullptr;  ///< the current agent

  ZrtSession() = default;
  explicit ZrtSession(std::string root) : root_name(std::move(root)) {}
  ZrtSession(ZrtSession&&) = default;
  ZrtSession& operator=(ZrtSession&&) = default;

  /// A deep copy: every node is new, so none shares a key with the original.
  ZrtSession clone() const;

  /// In the order in which the text is written and the runner numbers its steps.
  std::vector<ZrtTask*> all_tasks() const;
  std::vector<ZrtAgent*> top_level_agents() const;

  /// Depth first: each top-level agent followed by its whole sub-tree.
  ZrtAgent* find_agent(std::string_view name) const;
  ZrtAgent* find_agent_by_path(const Strings& names) const;

  Outcome add_agent(const std::string& name);
  Outcome add_child_agent(const std::string& name);
  /// Null without a current agent.
  ZrtTask* add_task(const std::string& text);
  ZrtSeparator& toggle_parallel();
  /// Positions count from 1; 0 and 1 both insert at the front, one past the end appends.
  Outcome insert_task(std::string_view agent_name, size_t position, const std::string& text);
  Outcome delete_task(std::string_view agent_name, size_t position);
  Outcome replace_task(std::string_view agent_name, size_t position, const std::string& text);
  Outcome append_task_to(std::string_view agent_name, const std::string& text);
  Outcome append_child_to(std::string_view parent_name, const std::string& child_name);

  /// Whether a block is open, from the last separator that remains.
  void recompute_parallel_open();
};

enum class RowKind { agent, task, separator };

/// One line of the outline. Its key is its node's identity, stable while the node lives.
struct OutlineRow {
  RowKind kind = RowKind::task;
  ZrtAgent* agent = nullptr;
  ZrtTask* task = nullptr;
  ZrtSeparator* separator = nullptr;
  /// For a task the agent that owns it, for an agent its parent; null at top level.
  ZrtAgent* parent = nullptr;
  int depth = 0;

  const void* key() const;
};
using KeySet = std::set<const void*>;

/// What an edit of the outline did: a notice when it changed the session, else the reason it changed nothing.
struct EditOutcome {
  bool changed = false;
  std::string message;

  static EditOutcome done(std::string notice) { return {true, std::move(notice)}; }
  static EditOutcome refused(std::string reason) { return {false, std::move(reason)}; }
};

/// The agent a new task or child goes under for a row: the agent itself, else the one that holds it.
ZrtAgent* owning_agent(const OutlineRow* row);
/// Whether an agent named `name` already stands beside where one would: among `parent`'s children, or at the top
/// level without a parent. `renamed` is the agent that is to take the name, which does not count.
bool name_taken(const ZrtSession& session, const ZrtAgent* parent, const std::string& name,
                const ZrtAgent* renamed = nullptr);
/// A task for the row's agent, or for the current agent when no agent row is given.
EditOutcome add_task_at(ZrtSession& session, const OutlineRow* row, const std::string& text);
/// An agent under the row's agent, or at the top level.
EditOutcome add_agent_at(ZrtSession& session, const OutlineRow* row, const std::string& name);
/// A task's new text, or an agent's new name.
EditOutcome change_at(ZrtSession& session, const OutlineRow* row, const std::string& text);
/// Takes the row's node out: a task, an agent with all it holds, or a parallel block's two boundaries.
EditOutcome remove_at(ZrtSession& session, const OutlineRow* row);

/// The rows of the session, the agents whose keys are in `collapsed` shown without what they hold.
std::vector<OutlineRow> outline_rows(const ZrtSession& session, const KeySet& collapsed = {});

/// Applies one line of the builder syntax ("#name#", "-> task", "#A#[2]->text", "//" and the rest).
Outcome apply_builder_line(ZrtSession& session, std::string_view line);

/// The ZRT text of the session, ending in one line feed.
std::string session_to_zrt(const ZrtSession& session);

/// The outcome of loading a file: a session, or the reason there is none.
struct LoadedSession {
  std::optional<ZrtSession> session;
  std::string error;
};
/// Reads a `.zrt` file into a session; never writes it. Bodies the outline cannot hold in their order (tasks
/// after a sub-agent, comment blocks, parallel blocks inside an agent or holding tasks) are refused.
LoadedSession load_zrt_file(const std::string& path, const std::string& root_name = "primary");
/// The same from a source text.
LoadedSession load_zrt_text(std::string_view source, const std::string& root_name = "primary");

/// What keeps the session from running, judged on the very text that a save or a run writes.
Strings validate_session(const ZrtSession& session);

using TasksByStep = std::map<std::string, ZrtTask*>;
/// Pairs the session's tasks with the step ids of the run file's tasks, in order. Throws Error when the file
/// does not parse or the counts differ.
TasksByStep bind_runtime_step_ids(const ZrtSession& session, const std::string& zrt_path);
/// Applies the run's step events to the bound tasks; the rest is ignored.
void apply_runtime_events(const TasksByStep& tasks, const Json& events, double now);

}  // namespace qorvane::workflow::studio
