#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/event.hpp"
#include "base/json.hpp"
#include "base/queue.hpp"
#include "base/text.hpp"
#include "runtime/chat_history.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/shell_session.hpp"
#include "runtime/state.hpp"

namespace qorvane::runtime {

inline constexpr const char* primary_agent_id = "primary";
inline constexpr size_t inbox_capacity = 1000;

enum class AgentRole {
  primary,   ///< the user's own agent
  pool,      ///< a hired employee without a terminal
  deployed,  ///< a hired employee stationed on a terminal
  subagent,  ///< a child spawned for one task
};
enum class AgentStatus { idle, thinking, queued, running, waiting, done, error, aborted };

std::string_view to_string(AgentRole role);
std::string_view to_string(AgentStatus status);
std::optional<AgentRole> parse_agent_role(std::string_view text);
std::optional<AgentStatus> parse_agent_status(std::string_view text);
/// Thinking, queued, running or waiting.
bool is_working(AgentStatus status);
/// Done, error or aborted.
bool is_finished(AgentStatus status);

struct AgentToolPolicy {
  std::optional<Strings> allowed_tools;  ///< none: whatever the process offers
  Strings denied_tools;
};

struct EmployeeProfile {
  std::string title = "General Agent";
  std::string description = "General-purpose autonomous employee";
  std::string specialist_role;
  std::string prompt;
  Strings capability_tags;
  AgentToolPolicy tool_policy;
};

/// One piece of work given to an employee.
struct AgentAssignment {
  std::string id;
  std::string task;
  std::string terminal_name;
  std::string status = "queued";  ///< then "running", then "completed", "error" or "aborted"
  double created_at = 0;
  std::optional<double> started_at;
  std::optional<double> completed_at;
  std::string result;
  std::string error;
};

/// The lines typed while a turn runs.
using MessageQueue = BlockingQueue<std::string>;

/// One logical agent. The members of the first group are safe on their own; every other is read and
/// written under `lock_registry()` (see `guarded`). An empty id or terminal name means none.
struct AgentInfo {
  explicit AgentInfo(std::string agent_id) : id(std::move(agent_id)), name(id) {}

  const std::string id;
  BlockingQueue<Json> inbox{inbox_capacity};
  const std::shared_ptr<MessageQueue> message_queue = std::make_shared<MessageQueue>();
  /// Stops the running turn; also set when the agent is removed.
  const Event abort_event;
  /// Serialises admission and completion of the agent's work.
  std::mutex assignment_lock;

  std::string name;
  AgentRole role = AgentRole::pool;
  int index = 0;  ///< the number the user switches by
  double created_at = 0;
  int depth = 0;
  std::string parent_id;
  Strings child_ids;
  StatePtr state = AgentState::fresh();
  HistoryPtr chat_history = ChatHistory::create();

  // Where it works.
  std::string stationed_terminal;
  std::string deployment_terminal;
  std::string parent_terminal;
  std::string home_terminal;
  SessionPtr ephemeral_session;  ///< the private shell of a running turn
  SessionPtr runtime_session;    ///< the shell kept for it between turns

  // Its current or last run.
  AgentStatus status = AgentStatus::idle;
  std::optional<Event> thread;  ///< set once the thread of its current work has ended
  bool slot_held = false;
  bool lifecycle_terminated = false;
  std::string last_reply;
  std::string result;
  std::string error;
  int64_t usage_tokens = 0;

  // As a sub-agent.
  std::string chain_id;
  int chain_step_index = -1;
  std::string group_id;
  int concurrency_limit = 0;  ///< slots its group may hold at once; 0 for no limit
  Json contract;
  std::string stage = "queued";
  Json submitted = Json::object();
  Json verification = Json::object();

  // As an employee.
  EmployeeProfile profile;
  std::string base_model;
  std::string base_provider;
  std::string route_reason;
  std::optional<AgentAssignment> active_assignment;
  std::vector<AgentAssignment> assignment_history;
  bool deployment_pending = false;

  // As the proxy of an agent in an adopted terminal, or exported to a controller.
  std::string remote_terminal;
  std::string remote_agent;
  std::string remote_relation;
  std::optional<std::string> term_original_parent;
};

using AgentPtr = std::shared_ptr<AgentInfo>;

/// The terminal whose shell the agent owns; empty for none or no agent.
std::string agent_deployment_terminal(const AgentPtr& agent);
/// The terminal it belongs to: where it is deployed, else its home.
std::string agent_scope_terminal(const AgentPtr& agent);
/// Whether it was hired and so keeps a state file.
bool is_hired_employee(const AgentInfo& agent);

}  // namespace qorvane::runtime
