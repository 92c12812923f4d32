#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/event.hpp"
#include "base/json.hpp"
#include "runtime/chat_history.hpp"
#include "runtime/loop_deps.hpp"
#include "runtime/state.hpp"

/// The request endpoint of a running instance: remote requests are admitted into bounded groups,
/// handled by their kind and answered by events, ending with exactly one "final" event each.
namespace qorvane::bridge {

/// Receives the events of one request (`req_id` empty for those of no request).
using EventSink = std::function<void(const Json::Array& events, const std::string& req_id)>;
/// Handles the session kinds for a hosted application: request id, kind, payload.
using SessionHandler = std::function<void(const std::string&, const std::string&, const Json&)>;

enum class Group { task, control };
Group group_of(std::string_view kind);

class AgentRegistry : public std::enable_shared_from_this<AgentRegistry> {
 public:
  /// `base_deps` is the REPL's own host interface, the model of each request run's.
  static std::shared_ptr<AgentRegistry> create(runtime::DepsPtr base_deps);
  ~AgentRegistry();
  AgentRegistry(const AgentRegistry&) = delete;
  AgentRegistry& operator=(const AgentRegistry&) = delete;

  // Identity.
  void register_identity(const Json& sign_in, const std::string& name);
  /// The sign-in that the agent runs of requests use, without taking an identity: a hosted application's.
  void set_sign_in(const Json& sign_in);
  std::string agent_id() const;
  std::string agent_name() const;
  /// Without an identity nothing happens; the first time, it prints the listening notice.
  void start_message_poll(std::function<runtime::StatePtr()> state_cb, std::function<runtime::HistoryPtr()> chat_cb);
  /// Stops request handling for good: aborts what can be aborted, refuses open approvals with "deny",
  /// lets waiting requests give up, and clears the identity.
  void unregister();
  bool stopping() const { return stopping_.is_set(); }

  // Admission.
  /// Reserves a place in the kind's group; false, at once, when the group is full or the registry stopped.
  bool reserve(std::string_view kind);
  /// Runs a reserved message on a thread of its own, bounded by the group's worker limit.
  void submit(Json message);
  struct Counts {
    int accepted = 0;
    int running = 0;
  };
  Counts counts(Group group) const;

  /// The nesting depth and the name of this instance's own terminal, and the terminal that made it.
  void set_instance(int depth, std::string terminal_name, std::string created_by = {});
  /// A nested instance's terminal: {name, command, createdAt, createdBy}; null at the top level.
  Json terminal_record() const;

  // Application host.
  void set_app_mode(std::optional<Json> mode);
  std::optional<Json> app_mode() const;
  void set_session_handler(SessionHandler handler);
  /// Replaces the sink and returns the previous one.
  EventSink set_sink(EventSink sink);

  // Used by the handlers, and by those that sit on the registry.
  void handle(const Json& message);
  void push_events(const Json::Array& events, const std::string& req_id);
  void push(const std::string& req_id, std::string type, std::string content, Json meta = Json::object());
  void push_final(const std::string& req_id, std::string_view status, std::string summary, Json meta = Json::object());
  /// The decision text; only "approve" is consent. Without `standing`, neither the application's
  /// "auto" setting nor the AUTO mode's window answers: the sender is asked and must reply.
  std::string request_approval(const std::string& req_id, const std::string& text, const Path& cwd,
                               Seconds timeout = 300s, bool destructive = false, bool standing = true);
  /// What `request_approval` gives when nobody answered in time, and when the bridge stopped meanwhile.
  static constexpr std::string_view approval_unanswered = "unanswered";
  static constexpr std::string_view approval_stopped = "stopped";
  /// Why remote work that waited for the sender's approval does not run, as the final of its request says.
  static std::string refusal_text(std::string_view decision, std::string_view what);
  /// Remote work that runs only with the sender's consent, unless remote work may run unasked. Without it the
  /// request ends "aborted" with "User <decision>: <what>", also when `abort` is set meanwhile, and this is false.
  bool consented(const std::string& req_id, const std::string& text, std::string_view what,
                 const Event* abort = nullptr);
  runtime::DepsPtr build_loop_deps(const std::string& req_id);
  /// Whether the site's robots.txt lets any agent fetch the address, and the note that says so.
  static std::pair<bool, std::string> robots_allowed(const std::string& url);

 private:
  explicit AgentRegistry(runtime::DepsPtr base_deps);
  void run_bounded(Group group, const Json& message);
  void enter_active(const std::string& req_id, const Event& abort);
  void leave_active(const std::string& req_id);

  void handle_chat(const std::string& req_id, const Json& payload);
  void handle_exec(const std::string& req_id, const Json& payload);
  void handle_query(const std::string& req_id, const Json& payload);
  void handle_delegate(const std::string& req_id, const Json& payload);
  void handle_disconnect(const std::string& req_id, const Json& payload);
  void handle_abort(const std::string& req_id, const Json& payload);
  void handle_term_close(const std::string& req_id, const Json& payload);
  void handle_approval_response(const std::string& req_id, const Json& payload);
  void handle_webtest(const std::string& req_id, const Json& payload);
  void handle_analyze_site(const std::string& req_id, const Json& payload);

  struct PendingApproval {
    Event woken;
    std::string decision;
  };

  const runtime::DepsPtr base_deps_;
  mutable std::mutex identity_mutex_;
  std::string agent_id_;
  std::string agent_name_;
  Json session_ = Json::object();
  std::function<runtime::StatePtr()> state_cb_;
  std::function<runtime::HistoryPtr()> chat_cb_;
  bool listening_ = false;
  std::optional<Json> app_mode_;
  int depth_ = 0;
  std::string terminal_name_;
  std::string terminal_created_by_;
  double terminal_created_at_ = 0;
  SessionHandler session_handler_;
  EventSink sink_;

  std::timed_mutex chat_run_mutex_;

  mutable std::mutex capacity_mutex_;
  std::condition_variable capacity_changed_;
  Counts task_counts_, control_counts_;
  Event stopping_;

  std::mutex active_mutex_;
  std::map<std::string, Event> active_requests_;
  std::map<std::string, std::shared_ptr<PendingApproval>> pending_approvals_;
};

/// The (worker limit, queue limit) of a group, read from the settings at every use.
std::pair<int, int> group_limits(Group group);

}  // namespace qorvane::bridge
