#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "agents/router.hpp"
#include "base/event.hpp"
#include "base/scope.hpp"
#include "fleet/link/transport.hpp"
#include "runtime/agent_info.hpp"

/// The adoption relations of one process, in two levels only: a controller holds one relation per
/// adopted terminal (its children), an execution instance has at most one controller (its parent).
/// Relations live in memory alone, so a restart of either end ends them.
namespace qorvane::fleet::link {

inline constexpr size_t max_records = 1024;
inline constexpr double invite_ttl = 300;
/// An execution instance out of contact this long loses its running jobs, and so does a controller's relation
/// to an instance that has not answered a poll.
inline constexpr double lease_seconds = 30;
inline constexpr size_t relation_capacity = 32;

/// What the service needs of the process's agents.
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual bool manager_exists(const std::string& agent_id) = 0;
  virtual bool has_terminal(const std::string& name) = 0;
  virtual bool has_child_terminals() = 0;
  virtual bool idle() = 0;
  virtual Json inventory() = 0;
  virtual void enter_child(const Json& invitation) = 0;
  virtual void leave_child() = 0;
  /// Throws LinkError.
  virtual void import_child(const Json& invitation, const Json& inventory) = 0;
  virtual void remove_child(const Json& relation) = 0;
  virtual void offline(const Json& relation) = 0;
  /// Ends, as aborted, the jobs that the linked Agents of a relation out of reach for too long still run.
  virtual void abandon_jobs(const Json& relation) = 0;
  /// Mirrors a good poll. Returns the jobs it still runs that were given up as out of reach, to be cancelled.
  virtual Strings sync(const Json& relation, const Json& status) = 0;
  virtual void admitted(const runtime::AgentPtr& agent, const Json& result, const std::string& task) = 0;
  /// {ok, job_id}; throws LinkError.
  virtual Json start_job(const std::string& relation_id, const std::string& job_id, const Json& payload) = 0;
  virtual Json jobs(const std::string& relation_id) = 0;
  virtual void cancel_job(const std::string& relation_id, const std::string& job_id) = 0;
  virtual void cancel_owned(const std::string& relation_id) = 0;
  virtual Json deploy(const std::string& agent_id) = 0;
  /// Notes on every terminal of this process that an agent of the controller, `writer`, which may use `tools` alone,
  /// types at this instance's prompt: what the terminals print may then be that agent's.
  virtual void note_writer(const std::string& writer, const Strings& tools) = 0;
  virtual void notice(const std::string& text) = 0;
  virtual void close() = 0;
};

/// An adoption that this process offered, as the controller keeps it: pending until the target commits, then
/// one of its children.
struct Offer {
  std::string id;
  std::string token;
  std::string target;  ///< the execution instance
  std::string alias;
  std::string owner;   ///< the manager agent that adopts
  std::string source;  ///< this process, as the target knows it
  double expires = 0;
  bool created = false;  ///< the target runs in a terminal that this process created
  bool offline = false;
  double contact = 0;  ///< the last good poll

  /// The record as the adapter and the commands read it.
  Json to_json() const;
};

/// An invitation that this process received, as the execution side keeps it.
struct Invitation {
  std::string id;
  std::string parent;  ///< the controller
  std::string user_id;
  std::string token;
  std::string owner;
  std::string alias;
  double expires = 0;

  Json to_json() const;
  static Invitation from_json(const Json& record);
};

/// This process's controller: the invitation it accepted, prepared until the controller's commit answered.
struct Controller {
  Invitation invitation;
  double contact = 0;
  bool prepared = true;
  bool offline = false;

  Json to_json() const;
};

/// Whether a request from `source`, signed in as `user_id`, speaks for this process's controller: it comes from
/// the controller, under its account, names the relation and carries its token; and, unless `allow_prepared`,
/// the relation is committed.
bool speaks_for(const Controller& parent, const std::string& source, const std::string& user_id, const Json& payload,
                bool allow_prepared);
/// Whether a request from `source` speaks for a child relation: it comes from the child, names the relation and
/// carries its token.
bool speaks_for(const Offer& child, const std::string& source, const Json& payload);

/// A job that a controller handed here, kept so that a retry of its request gets the first answer.
struct HeldJob {
  std::string relation;
  std::string fingerprint;  ///< of its agent, task and tools
  Json result;
};

/// The jobs handed here, by job id, at most `max_records`.
class HeldJobs {
 public:
  /// The answer to a job request. A retry of the same request (same relation and fingerprint) gets the first
  /// answer and starts nothing; the same id for anything else is refused. `start` runs for a new job, and what it
  /// answers is kept only when it admitted the job; a refusal is thrown as LinkError.
  Json admit(const std::string& job_id, const std::string& relation, const std::string& fingerprint,
             const std::function<Json()>& start);

 private:
  std::map<std::string, HeldJob> jobs_;
};

/// The operations that the endpoint carries.
enum class Operation { inspect, offer, commit, release, status, deploy, cancel, assign, writer };

/// What became of the other end of a released relation.
enum class Release {
  delivered,    ///< it took the release
  unreachable,  ///< it did not answer; it lets go when its lease expires
  ended,        ///< its process is gone
};

class Service {
 public:
  /// Its transport serves `dispatch`.
  Service(std::shared_ptr<Adapter> adapter, const Path& root_home, const std::string& instance_id,
          const std::string& user_id);
  ~Service();

  LocalTransport& transport() { return *transport_; }
  void start();
  void tick();
  std::string adopt(const std::string& target, const std::string& alias, const std::string& owner);
  /// The nested instance's id and a copy of the invitation it receives.
  std::pair<std::string, Json> prepare_created(const std::string& alias, const std::string& owner);
  Json accept(const std::string& invitation_id);
  Json dispatch(const std::string& source, const std::string& user_id, const std::string& op, const Json& payload);
  Json assign(const runtime::AgentPtr& agent, const agents::RouteRequest& request, const Strings& tools);
  Json deploy(const runtime::AgentPtr& agent, const std::string& terminal, const std::string& owner);
  void cancel(const runtime::AgentPtr& agent, const std::string& job_id);
  /// Tells the instance adopted as `alias`, before `agent_id` types at its prompt, that the agent may use `tools`
  /// alone. False when no adopted terminal has that name; throws LinkError when the instance was not told.
  bool note_writer(const std::string& alias, const std::string& agent_id, const Strings& tools);
  /// An empty alias releases this process's controller. The relation ends here whatever the other end says.
  Release release(const std::string& alias = {});
  void close();

  /// Stores a received invitation made by the instance that created this one's terminal.
  void receive_created(const Json& invitation);
  // Read-only views, for the commands.
  std::optional<Json> parent() const;
  std::optional<std::string> child_owner(const std::string& alias) const;
  std::vector<Json> live_invitations() const;
  /// The adoptions this process offered that are not committed yet, the terminals it creates left out.
  std::vector<Json> sent_invitations() const;

 private:
  Json handle(const std::string& source, const std::string& user_id, Operation op, const Json& payload);
  Json offer(const std::string& source, const std::string& user_id, const Json& payload);
  Json commit(const std::string& source, const Json& payload);
  Json receive_release(const std::string& source, const std::string& user_id, const Json& payload);
  Json status();
  Json assign_here(const Json& payload);
  Json note_writer_here(const std::string& source, const Json& payload);
  void check_parent(const std::string& source, const std::string& user_id, const Json& payload, bool allow_prepared);
  void check_child(const Offer& relation, const std::string& source, const Json& payload) const;
  void drop_parent();
  void drop_child(const std::string& alias);
  bool alias_taken(const std::string& alias) const;
  bool has_children() const;
  void poll(const Offer& relation);
  Release send_release(const std::string& id, const std::string& token, const std::string& target);

  std::shared_ptr<Adapter> adapter_;
  std::unique_ptr<LocalTransport> transport_;
  std::string user_id_;
  mutable std::recursive_mutex lock_;
  std::optional<Controller> parent_;
  std::map<std::string, Offer> children_;          ///< by alias
  std::map<std::string, Invitation> invitations_;  ///< received, by id
  std::map<std::string, Offer> pending_;           ///< sent and not committed, by id
  HeldJobs jobs_;                                  ///< execution side
  std::map<std::tuple<std::string, std::string, std::string, std::string, std::string>, Json> outgoing_;
  Event stop_;
  std::thread watcher_;  ///< publishes and polls; joined by `close`
};

/// Marks the thread as handling a delegated request until the scope ends.
ScopeExit delegated();
/// True when no service runs, it has no parent, or the thread handles a delegated request.
bool local_admission_allowed();
/// Throws when this process is adopted.
void check_terminal_creation();
/// The running service; null when linking is not running.
std::shared_ptr<Service> running_service();
/// Throws "Terminal linking is not running in this CLI".
std::shared_ptr<Service> get_service();
void set_service(std::shared_ptr<Service> service);
void stop_service();

}  // namespace qorvane::fleet::link
