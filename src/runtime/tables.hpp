#pragma once

#include <deque>
#include <vector>

#include "runtime/scheduler.hpp"
#include "runtime/terminals.hpp"

/// What `lock_registry()` guards. For the registries' own sources only.
namespace qorvane::runtime::detail {

struct QueuedStart {
  std::string agent_id;
  StartCallback start;
};

struct Tables {
  std::vector<AgentPtr> agents;  ///< in order of registration, as are the terminals
  std::vector<TerminalPtr> terminals;
  int agent_counter = 0;
  int terminal_counter = 0;
  std::string current_agent_id;
  int running_count = 0;
  std::deque<QueuedStart> wait_queue;
};
Tables& tables();

/// Gives back the agent's scheduler slot, if it holds one.
void release_slot(AgentInfo& agent);
/// Ends the agent's hold on the terminal it is deployed to, as its owner and as its dialog agent.
void vacate_terminal(const AgentPtr& agent);

/// Tells a start callback its fate on a thread of its own.
void call_in_background(StartCallback start, bool admitted);
/// Closes the sessions side by side, since each may take a while to die. Call it without the lock.
void close_sessions(const std::vector<SessionPtr>& sessions);

/// The lowest number from 1 up that none of the records switches by.
template <class Record>
int free_switch_index(const std::vector<Record>& records) {
  int index = 1;
  while (std::ranges::any_of(records, [&](const Record& record) { return record->index == index; })) ++index;
  return index;
}

template <class Record>
std::vector<Record> oldest_first(std::vector<Record> records) {
  std::ranges::sort(records, {}, [](const Record& record) { return record->created_at; });
  return records;
}

}  // namespace qorvane::runtime::detail
