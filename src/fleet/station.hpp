#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agents/router.hpp"
#include "runtime/agent_info.hpp"
#include "runtime/loop_deps.hpp"
#include "runtime/loop_events.hpp"

/// Where a manager's work is routed and admitted, where agents are stationed on terminals and released,
/// and where tasks are cancelled and terminals closed. It prints nothing: every change answers with a
/// result whose message the caller shows.
///
/// Lock order, for this whole area: the adoption service's lock, then an agent's `assignment_lock`, then
/// the registry lock. The admission lock of the Station guards only its own two maps and is never held
/// while admitting; the adoption service is only called while no other lock is held.
namespace qorvane::fleet {

struct StationResult {
  bool ok = false;
  std::string message;
  std::string agent_id;
  std::string run_id;
  std::string action;  ///< "assign", "spawn", "parent" or "reject" where routing decided; else empty
};

struct AgentView {
  std::string id, name, parent_id, role, status, home, deployment, task_terminal, run_id, task, reason, result, stage,
      tools, model, queue_position;
};

struct TerminalView {
  std::string name;
  std::string parent;
  std::string owner;
  bool alive = false;
  std::string output;  ///< the tail
  double created_at = 0;
};

/// What closing a terminal would end: itself and all below it, and the agents that live there.
struct TerminalImpact {
  std::vector<std::tuple<std::string, double, std::string>> terminals;    ///< name, created at, stationed agent
  std::vector<std::tuple<std::string, std::string, std::string>> agents;  ///< id, home, deployment
  bool operator==(const TerminalImpact&) const = default;
};

/// How the work that the Station starts runs.
struct AdmitContext {
  runtime::DepsPtr deps;
  Json session = Json::object();
  runtime::EventsCallback events_cb;
};

/// Makes and starts the session of a terminal that a deployment needs. Throws what went wrong.
using TerminalFactory = std::function<runtime::SessionPtr(const std::string& name)>;

/// The agents of adopted terminals run elsewhere: the Station hands their work to terminal adoption.
/// Every member throws the adoption's refusal; none is called while a lock of the Station is held.
/// What became of the instance behind a released terminal: it took the release, it could not be reached, or its
/// process is gone.
enum class ReleaseEnd { delivered, unreachable, ended };

/// The words for it: "Released <name>; its <kind> CLI remains running." when the release was delivered.
std::string released_text(const std::string& name, std::string_view kind, ReleaseEnd end);

class LinkedWork {
 public:
  virtual ~LinkedWork() = default;
  /// The execution side's job id.
  virtual std::string assign(const runtime::AgentPtr& agent, const agents::RouteRequest& request,
                             const Strings& tools) = 0;
  virtual void deploy(const runtime::AgentPtr& agent, const std::string& terminal, const std::string& owner_id) = 0;
  virtual void cancel(const runtime::AgentPtr& agent, const std::string& job_id) = 0;
  /// The manager that owns an adopted terminal; no value for a name that is not one.
  virtual std::optional<std::string> adopted_owner(const std::string& alias) = 0;
  virtual ReleaseEnd release(const std::string& alias) = 0;
};

/// Set while terminal adoption runs; null otherwise.
std::shared_ptr<LinkedWork> linked_work();
void set_linked_work(std::shared_ptr<LinkedWork> work);

class StationService {
 public:
  static constexpr size_t request_capacity = 4096;

  std::vector<agents::Candidate> candidates() const;
  std::pair<std::vector<AgentView>, std::vector<TerminalView>> snapshot() const;
  agents::RouteDecision preview(const agents::RouteRequest& request) const;
  /// Admits one request at most once: a retry with the same identity gets the first answer.
  StationResult assign(const agents::RouteRequest& request, const AdmitContext& context);
  /// Each task is spawned as a child of one parallel branch, kept with the owner, or refused.
  std::vector<StationResult> route_parallel(const std::string& owner_id, const Strings& tasks,
                                            const AdmitContext& context, const std::string& run_id = {},
                                            const std::string& session_id = {}, int max_parallel = 4);
  StationResult deploy(const std::string& agent_id, const std::string& terminal, const std::string& owner_id,
                       const TerminalFactory& create_terminal);
  StationResult undeploy(const std::string& agent_id, const std::string& owner_id);
  StationResult cancel(const std::string& agent_id, const std::string& run_id, const std::string& owner_id);
  TerminalImpact terminal_impact(const std::string& name) const;
  StationResult close_terminal(const std::string& name, const std::string& owner_id, double expected_created_at,
                               const std::optional<TerminalImpact>& expected_impact = {});

 private:
  using RequestKey = std::tuple<std::string, std::string, std::string, std::string>;
  StationResult admit(const agents::RouteRequest& request, const AdmitContext& context);
  StationResult spawn(const agents::RouteRequest& request, const agents::RouteDecision& decision,
                      const AdmitContext& context);

  std::mutex admissions_mutex_;
  std::condition_variable admitted_;
  std::map<RequestKey, std::pair<agents::RouteRequest, StationResult>> requests_;
  std::map<RequestKey, agents::RouteRequest> pending_;
};

/// The one service of the process.
StationService& station_service();

}  // namespace qorvane::fleet
