#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "runtime/agent_info.hpp"
#include "runtime/state.hpp"

/// What the registries ask of the areas above them. The defaults do nothing.
namespace qorvane::runtime {

/// The state files of agents.
class AgentStore {
 public:
  virtual ~AgentStore() = default;
  virtual void save(const AgentPtr& /*agent*/) {}
  /// Applies the agent's file to a record that is about to be registered. False when it has none.
  virtual bool restore(AgentInfo& /*agent*/) { return false; }
  virtual void remove(const std::string& /*agent_id*/) {}
};

/// The limits that hold while another instance controls this process's terminal.
class TerminalController {
 public:
  virtual ~TerminalController() = default;
  /// Throws the refusal when this process may not create terminals.
  virtual void check_terminal_creation() {}
  /// Whether the calling thread may give this process's agents work.
  virtual bool local_admission_allowed() { return true; }
  virtual bool governs(const std::string& /*agent_id*/) { return false; }
  /// Tells the instance behind an adopted terminal that the agent is about to type at its prompt, with the tools
  /// that its lists leave it, so that what its terminals print then wakes none of its agents that this one could
  /// not direct. Fails with the reason where the agent may not type there: that instance was not told, or the
  /// terminal runs another instance that cannot be told. Succeeds at once for any other terminal.
  virtual Outcome note_remote_writer(const std::string& /*terminal*/, const std::string& /*agent_id*/,
                                     const AgentState& /*state*/) {
    return Outcome::success();
  }
  /// Fails with why the agent may not type into the process `pid`: it runs another instance of this program, which
  /// takes what it reads for its person's and cannot be told which agent typed it.
  virtual Outcome may_type_into_instance(pid_t /*pid*/, const std::string& /*agent_id*/, const AgentState& /*state*/) {
    return Outcome::success();
  }
  /// Asks the adopted terminal that runs the agent's assignment to stop it.
  virtual void cancel_job(const std::string& /*agent_id*/, const std::string& /*assignment_id*/) {}
  /// Called when all agents are closed.
  virtual void stop() {}
};

struct Seams {
  std::shared_ptr<AgentStore> agent_store = std::make_shared<AgentStore>();
  std::shared_ptr<TerminalController> terminal_controller = std::make_shared<TerminalController>();
  /// Tells whoever keeps something of its own for each agent.
  std::function<void(const std::string& agent_id)> agent_removed = [](const std::string&) {};
  /// Fails with why the calling agent may not put another to work, by a message or by waking it.
  std::function<Outcome(const AgentState& caller_state, const std::string& caller_id, const std::string& target_id)>
      check_may_direct = [](const AgentState&, const std::string&, const std::string&) { return Outcome::success(); };
  /// The tools behind that refusal, as the model calls them; empty where there is none.
  std::function<std::string(const AgentState& caller_state, const std::string& caller_id, const std::string& target_id)>
      tools_beyond = [](const AgentState&, const std::string&, const std::string&) { return std::string(); };
};

/// Filled at start-up, before another thread runs.
inline Seams& seams() {
  static Seams instance;
  return instance;
}

/// Saves the agent's state file; a failure becomes a persistence warning that names `context`.
void save_agent_or_warn(const AgentPtr& agent, std::string_view context);

}  // namespace qorvane::runtime
