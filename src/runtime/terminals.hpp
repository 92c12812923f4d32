#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/agent_info.hpp"

/// The registry of named terminals, which form a tree under the user's own shell.
namespace qorvane::runtime {

inline constexpr const char* root_terminal = "term0";

struct TriggerMatch {
  std::string line;
  std::string match;
};

/// How far the scanner has got with one terminal's output.
struct TriggerProgress {
  std::optional<std::string> cursor;  ///< the output at the last examination
  std::vector<TriggerMatch> buffer;   ///< matches not yet delivered
  TimePoint last_match;
};

/// One terminal. Every field is read and written under `lock_registry()` (see `guarded`); an empty
/// name, id or override means none.
struct TerminalInfo {
  std::string name;
  std::string command;
  SessionPtr session;  ///< may be null, and may be replaced
  double created_at = 0;
  std::string created_by;
  std::string parent_terminal;
  int index = 0;                   ///< the number the user switches by
  std::string stationed_agent_id;  ///< the one owner of its shell
  std::string dialog_agent_id;     ///< whom the user talks to here
  std::string model_override;
  std::string provider_override;

  std::string trigger_pattern;
  Strings trigger_agent_ids;
  TriggerProgress trigger;
  /// The agents whose keys or commands went into it, with the state they had then: what it prints may be theirs.
  std::vector<std::pair<std::string, StatePtr>> writers;

  bool retain_completed = false;  ///< stays listed for a while after its session has ended
  std::optional<double> completed_at;
  std::optional<int> returncode;
  std::string last_cwd;
  std::string link_creation_id;  ///< the adoption invitation it was created under
};

using TerminalPtr = std::shared_ptr<TerminalInfo>;

struct TerminalOptions {
  SessionPtr session;
  std::string command;
  int depth = 0;
  std::string name;  ///< empty: "term<n>"
  std::string trigger;
  Strings trigger_agent_ids;
  std::string parent_terminal;  ///< empty: the root
  bool retain_completed = false;
};

/// Returns the name. Throws ValueError for a taken name and for a parent that is missing or has ended.
std::string register_terminal(const TerminalOptions& options);
/// Closes the terminal and those below it, ending or re-homing their agents. False when unknown.
bool unregister_terminal(const std::string& name);
/// Null when unknown.
TerminalPtr get_terminal(const std::string& name);
/// The session of a terminal; null when it is unknown or has none.
SessionPtr terminal_session(const std::string& name);
/// Oldest first.
std::vector<TerminalPtr> get_all_terminals();
bool rename_terminal(const std::string& old_name, const std::string& new_name);
void close_all_terminals();

struct ModelChoice {
  std::string model;
  std::string provider;
  bool operator==(const ModelChoice&) const = default;
};
/// An empty model clears the override. False when the terminal is unknown.
bool set_terminal_model_selection(const std::string& name, const ModelChoice& choice);
/// The pinned model, else that of the agent's deployment terminal, else the agent's own.
ModelChoice resolve_agent_model(const AgentPtr& agent, const ModelChoice& pinned = {});

/// The agent the user talks to in a terminal; falls back to, and remembers, its oldest idle agent.
AgentPtr get_dialog_agent_for_terminal(const std::string& name);
bool set_dialog_agent_for_terminal(const std::string& name, const std::string& agent_id);

}  // namespace qorvane::runtime
