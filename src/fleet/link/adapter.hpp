#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "fleet/link/service.hpp"
#include "runtime/loop_deps.hpp"
#include "terminal/session.hpp"

/// Joins the adoption service to this process's agents. Execution never leaves the process that owns an
/// agent: the execution side runs the controller's jobs with its own account and tools, and the
/// controller sees the exported agents as linked Agents named "<alias>/<id>".
namespace qorvane::fleet::link {

/// The session of a linked terminal. It is alive while the relation answers, and it ends only when it is
/// closed: an instance that misses its polls may answer again. Closing it, which the registry does when the
/// terminal is unregistered, also ends a wrapped sub-terminal: otherwise its nested instance would live on
/// unlisted. Releasing the relation puts the sub-terminal back instead. Its output is the wrapped
/// sub-terminal's; the log of finished jobs is kept beside it.
class LinkedTerminal final : public runtime::ShellSession {
 public:
  explicit LinkedTerminal(runtime::SessionPtr underlying) : underlying_(std::move(underlying)) {}
  const runtime::SessionPtr& underlying() const { return underlying_; }
  void set_online(bool online) { online_ = online; }
  bool closed() const { return closed_; }
  void log(std::string_view line);
  /// One line for each finished job, the newest last.
  std::string job_log() const { return log_.get(); }

  std::string command() const override { return "linked CLI"; }
  void start() override {}
  void send_keys(std::string_view text) override;
  std::string read_output(Seconds timeout) override;
  bool is_alive() override { return online_ && !closed_; }
  bool has_ended() override { return closed_; }
  int returncode() override { return underlying_ ? underlying_->returncode() : -1; }
  void close() override;
  std::string full_output() override;
  std::string raw_output() override { return underlying_ ? underlying_->raw_output() : full_output(); }
  size_t output_total() override { return underlying_ ? underlying_->output_total() : 0; }
  std::string output_from(size_t offset) override { return underlying_ ? underlying_->output_from(offset) : ""; }
  pid_t pid() const override { return underlying_ ? underlying_->pid() : -1; }
  int master_fd() const override { return underlying_ ? underlying_->master_fd() : -1; }

 private:
  const runtime::SessionPtr underlying_;
  std::atomic<bool> online_ = true;
  std::atomic<bool> closed_ = false;
  Locked<std::string> log_;
};

/// Fails with why a line typed at this prompt may not set the agent to work: an agent of the controlling instance
/// typed here, and the agent may use tools that its lists leave out. What comes to the prompt carries no name, so
/// this holds for the rest of the process's life.
Outcome check_typists_may_direct(const std::string& target_id);

/// Owned by a shared pointer: a primary's job runs on a thread of its own that keeps the adapter alive until it ends.
class RuntimeAdapter final : public Adapter, public std::enable_shared_from_this<RuntimeAdapter> {
 public:
  RuntimeAdapter(Json session, std::function<runtime::DepsPtr()> deps, std::function<void(const std::string&)> notice);

  bool manager_exists(const std::string& agent_id) override;
  bool has_terminal(const std::string& name) override;
  bool has_child_terminals() override;
  bool idle() override;
  Json inventory() override;
  void enter_child(const Json& invitation) override;
  void leave_child() override;
  void import_child(const Json& invitation, const Json& inventory) override;
  void remove_child(const Json& relation) override;
  void offline(const Json& relation) override;
  void abandon_jobs(const Json& relation) override;
  Strings sync(const Json& relation, const Json& status) override;
  void admitted(const runtime::AgentPtr& agent, const Json& result, const std::string& task) override;
  Json start_job(const std::string& relation_id, const std::string& job_id, const Json& payload) override;
  Json jobs(const std::string& relation_id) override;
  void cancel_job(const std::string& relation_id, const std::string& job_id) override;
  void cancel_owned(const std::string& relation_id) override;
  Json deploy(const std::string& agent_id) override;
  void note_writer(const std::string& writer, const Strings& tools) override;
  void notice(const std::string& text) override { notice_(text); }
  void close() override;

 private:
  struct Job {
    std::string job_id, agent, task, relation, status = "running", result, error;
    std::optional<std::string> native;  ///< the engine assignment that runs it
    double completed_at = 0;
    double admitted_at = 0;
  };
  void refresh(Job& job);
  /// Ends the linked Agent's job: history, the terminal's log, the manager's inbox and the hub. Call under the
  /// agent's assignment lock. `late` is the real end of a job already given up as out of reach: its history
  /// entry becomes that end, and the manager is told that the result came after.
  void finish_linked_job(const runtime::AgentPtr& agent, LinkedTerminal& linked, const std::string& alias,
                         const Json& job, bool late = false);
  void run_primary_job(const std::string& job_id, const std::string& agent_id, const std::string& task,
                       const Json& previous_scope);

  const Json session_;
  std::function<runtime::DepsPtr()> deps_;
  std::function<void(const std::string&)> notice_;
  std::recursive_mutex work_lock_;
  std::map<std::string, Job> work_;
  std::map<std::string, std::pair<std::string, Strings>> imported_;  ///< relation id to alias and linked ids
  /// The jobs ended here as aborted because their terminal stopped answering; polls run under the service's
  /// lock, as the abandonment does.
  std::set<std::string> given_up_;
  std::set<std::string> controlled_;
  std::map<std::string, std::string> parents_;  ///< exported id to its parent before adoption
};

}  // namespace qorvane::fleet::link
