#include "bridge/registry.hpp"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/exit.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "bridge/app_host.hpp"
#include "foundation/identity.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/terminals.hpp"
#include "terminal/arbiter.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"
#include "tui/panel.hpp"
#include "tui/text.hpp"
#include "work/modes.hpp"

namespace qorvane::bridge {

using tui::console;

namespace {

constexpr std::array<std::string_view, 4> control_kinds{"abort", "disconnect", "term-close", "approval-response"};

int clamped(int64_t value, int low, int high) { return static_cast<int>(std::clamp<int64_t>(value, low, high)); }

}  // namespace

Group group_of(std::string_view kind) {
  return std::ranges::find(control_kinds, kind) != control_kinds.end() ? Group::control : Group::task;
}

std::pair<int, int> group_limits(Group group) {
  if (group == Group::control) {
    return {clamped(foundation::config_int("remote_control_workers"), 1, 4),
            clamped(foundation::config_int("remote_control_queue_size"), 0, 16)};
  }
  return {clamped(foundation::config_int("remote_max_workers"), 1, 64),
          clamped(foundation::config_int("remote_queue_size"), 0, 128)};
}

std::shared_ptr<AgentRegistry> AgentRegistry::create(runtime::DepsPtr base_deps) {
  return std::shared_ptr<AgentRegistry>(new AgentRegistry(std::move(base_deps)));
}

AgentRegistry::AgentRegistry(runtime::DepsPtr base_deps) : base_deps_(std::move(base_deps)) {}

AgentRegistry::~AgentRegistry() = default;

// Identity

void AgentRegistry::register_identity(const Json& sign_in, const std::string& name) {
  const std::lock_guard lock(identity_mutex_);
  session_ = sign_in.is_object() ? sign_in : Json::object();
  agent_name_ = name;
  if (agent_id_.empty()) agent_id_ = "local-" + foundation::process_instance_id();
}

void AgentRegistry::set_sign_in(const Json& sign_in) {
  const std::lock_guard lock(identity_mutex_);
  session_ = sign_in.is_object() ? sign_in : Json::object();
}

std::string AgentRegistry::agent_id() const {
  const std::lock_guard lock(identity_mutex_);
  return agent_id_;
}

std::string AgentRegistry::agent_name() const {
  const std::lock_guard lock(identity_mutex_);
  return agent_name_;
}

void AgentRegistry::start_message_poll(std::function<runtime::StatePtr()> state_cb,
                                       std::function<runtime::HistoryPtr()> chat_cb) {
  {
    const std::lock_guard lock(identity_mutex_);
    if (agent_id_.empty()) return;
    state_cb_ = std::move(state_cb);
    chat_cb_ = std::move(chat_cb);
    if (std::exchange(listening_, true)) return;
  }
  console().print("[dim]Listening for remote messages from Ombrel...[/]");
}

void AgentRegistry::unregister() {
  stopping_.set();
  std::vector<Event> aborts;
  std::vector<std::shared_ptr<PendingApproval>> approvals;
  {
    const std::lock_guard lock(active_mutex_);
    for (const auto& [id, abort] : active_requests_) aborts.push_back(abort);
    for (const auto& [id, pending] : pending_approvals_) approvals.push_back(pending);
  }
  for (const Event& abort : aborts) abort.set();
  for (const auto& pending : approvals) {
    pending->decision = std::string(approval_stopped);
    pending->woken.set();
  }
  {
    const std::lock_guard lock(capacity_mutex_);
    capacity_changed_.notify_all();
  }
  const std::lock_guard lock(identity_mutex_);
  listening_ = false;
  agent_id_.clear();
}

// Admission

bool AgentRegistry::reserve(std::string_view kind) {
  if (stopping_.is_set()) return false;
  const Group group = group_of(kind);
  const auto [workers, queue] = group_limits(group);
  const std::lock_guard lock(capacity_mutex_);
  Counts& counts = group == Group::control ? control_counts_ : task_counts_;
  if (counts.accepted >= workers + queue) return false;
  ++counts.accepted;
  return true;
}

AgentRegistry::Counts AgentRegistry::counts(Group group) const {
  const std::lock_guard lock(capacity_mutex_);
  return group == Group::control ? control_counts_ : task_counts_;
}

void AgentRegistry::submit(Json message) {
  const Group group = group_of(message["kind"].str());
  const std::string name = group == Group::control ? "qorvane-remote-control" : "qorvane-remote";
  // The thread owns a reference: a request outlives whoever submitted it.
  run_in_background(
      name, [self = shared_from_this(), group, message = std::move(message)] { self->run_bounded(group, message); });
}

void AgentRegistry::run_bounded(Group group, const Json& message) {
  Counts& counts = group == Group::control ? control_counts_ : task_counts_;
  bool admitted = false;
  {
    std::unique_lock lock(capacity_mutex_);
    while (!stopping_.is_set() && counts.running >= group_limits(group).first) {
      capacity_changed_.wait_for(lock, 250ms);
    }
    if (!stopping_.is_set()) {
      ++counts.running;
      admitted = true;
    }
  }
  if (admitted) {
    try {
      handle(message);
    } catch (...) {  // NOLINT(bugprone-empty-catch): handle() answers every error; nothing escapes a pool thread
    }
    const std::lock_guard lock(capacity_mutex_);
    --counts.running;
    capacity_changed_.notify_all();
  }
  const std::lock_guard lock(capacity_mutex_);
  --counts.accepted;
  capacity_changed_.notify_all();
}

// Application host

void AgentRegistry::set_instance(int depth, std::string terminal_name, std::string created_by) {
  const std::lock_guard lock(identity_mutex_);
  depth_ = depth;
  terminal_name_ = std::move(terminal_name);
  terminal_created_by_ = or_default(created_by, "term0");
  terminal_created_at_ = unix_time();
}

Json AgentRegistry::terminal_record() const {
  const std::lock_guard lock(identity_mutex_);
  if (depth_ <= 0) return Json();
  return Json::object({{"name", terminal_name_},
                       {"command", "qorvane-cli"},
                       {"createdAt", terminal_created_at_},
                       {"createdBy", terminal_created_by_}});
}

void AgentRegistry::set_app_mode(std::optional<Json> mode) {
  const std::lock_guard lock(identity_mutex_);
  app_mode_ = std::move(mode);
}

std::optional<Json> AgentRegistry::app_mode() const {
  const std::lock_guard lock(identity_mutex_);
  return app_mode_;
}

void AgentRegistry::set_session_handler(SessionHandler handler) {
  const std::lock_guard lock(identity_mutex_);
  session_handler_ = std::move(handler);
}

EventSink AgentRegistry::set_sink(EventSink sink) {
  const std::lock_guard lock(identity_mutex_);
  return std::exchange(sink_, std::move(sink));
}

// Dispatch

void AgentRegistry::handle(const Json& message) {
  const std::string req_id = message["reqId"].is_string() ? message["reqId"].str() : message["id"].text();
  const Json payload = message["payload"].is_object() ? message["payload"] : Json::object();
  const std::string kind = message["kind"].text();
  try {
    if (kind == "chat") return handle_chat(req_id, payload);
    if (kind == "exec") return handle_exec(req_id, payload);
    if (kind == "query") return handle_query(req_id, payload);
    if (kind == "delegate") return handle_delegate(req_id, payload);
    if (kind == "webtest") return handle_webtest(req_id, payload);
    if (kind == "analyze_site") return handle_analyze_site(req_id, payload);
    if (kind == "disconnect") return handle_disconnect(req_id, payload);
    if (kind == "abort") return handle_abort(req_id, payload);
    if (kind == "approval-response") return handle_approval_response(req_id, payload);
    if (kind == "term-open")
      return push_final(req_id, "fail", "Remote terminal relay is unavailable in local companion mode");
    if (kind == "term-new") return push_final(req_id, "fail", "term-new must target the primary CLI (depth 0)");
    if (kind == "term-close") return handle_term_close(req_id, payload);
    if (kind == "session-open" || kind == "session-close" || kind == "session-list") {
      SessionHandler handler;
      {
        const std::lock_guard lock(identity_mutex_);
        if (app_mode_) handler = session_handler_;
      }
      if (!handler)
        return push_final(req_id, "fail", fmt::format("'{}' is only available to a hosted application", kind));
      return handler(req_id, kind, payload);
    }
    push_final(req_id, "fail", fmt::format("unknown kind '{}'", kind));
  } catch (const std::exception& error) {
    console().print_format("[red]Error handling remote message: {}[/]", error.what());
    if (!req_id.empty()) push_final(req_id, "fail", fmt::format("handler exception: {}", error.what()));
  }
}

// Events

void AgentRegistry::push_events(const Json::Array& events, const std::string& req_id) {
  EventSink sink;
  {
    const std::lock_guard lock(identity_mutex_);
    sink = sink_;
  }
  if (!sink) return;
  try {
    sink(events, req_id);
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): pushing never fails its caller
  }
}

void AgentRegistry::push(const std::string& req_id, std::string type, std::string content, Json meta) {
  push_events({Json::object({{"type", std::move(type)},
                             {"content", std::move(content)},
                             {"meta", meta.is_object() ? std::move(meta) : Json::object()}})},
              req_id);
}

void AgentRegistry::push_final(const std::string& req_id, std::string_view status, std::string summary, Json meta) {
  if (!meta.is_object()) meta = Json::object();
  meta.set("status", std::string(status));
  meta.set("summary", summary);
  push(req_id, "final", std::move(summary), std::move(meta));
}

// Approvals

std::string AgentRegistry::refusal_text(std::string_view decision, std::string_view what) {
  if (decision == approval_unanswered) return fmt::format("No answer to the approval in time: {}", what);
  if (decision == approval_stopped) return fmt::format("The bridge stopped before the approval was answered: {}", what);
  return fmt::format("User {}: {}", decision, what);
}

bool AgentRegistry::consented(const std::string& req_id, const std::string& text, std::string_view what,
                              const Event* abort) {
  if (foundation::config_flag("allow_remote_exec_without_approval")) return true;
  const std::string decision = request_approval(req_id, text, current_dir(), 300s);
  const bool aborted = abort && abort->is_set();
  if (decision == "approve" && !aborted) return true;
  push_final(req_id, "aborted",
             decision == "approve" ? fmt::format("Aborted before it started: {}", what) : refusal_text(decision, what));
  return false;
}

std::string AgentRegistry::request_approval(const std::string& req_id, const std::string& text, const Path& cwd,
                                            Seconds timeout, bool destructive, bool standing) {
  if (const std::optional<Json> mode = app_mode();
      mode && (*mode)["approval"].str() != "ask" && (standing || (*mode)["approval"].str() != "auto")) {
    const std::string decision = (*mode)["approval"].str() == "auto" ? "approve" : "reject";
    push(req_id, "approval-decided", decision + ": " + first_chars(text, 200),
         Json::object({{"decision", decision}, {"by", "application-config"}}));
    return decision;
  }
  auto pending = std::make_shared<PendingApproval>();
  {
    const std::lock_guard lock(active_mutex_);
    pending_approvals_[req_id] = pending;
  }
  if (stopping_.is_set()) {
    pending->decision = std::string(approval_stopped);
    pending->woken.set();
  }
  const std::optional<Seconds> window =
      standing ? work::modes::get_auto_confirm_timeout(destructive) : std::optional<Seconds>();
  push(req_id, "needs-approval", "Approve execution of: " + text,
       Json::object({{"summary", "Execute: " + first_chars(text, 200)},
                     {"command", text},
                     {"cwd", cwd.string()},
                     {"targetReqId", req_id},
                     {"autoApproveAfter", window ? Json(window->count()) : Json()}}));
  const bool woken = pending->woken.wait_for(window.value_or(timeout));
  {
    const std::lock_guard lock(active_mutex_);
    if (auto found = pending_approvals_.find(req_id); found != pending_approvals_.end() && found->second == pending) {
      pending_approvals_.erase(found);
    }
  }
  if (!woken && window) {
    console().print_format("[yellow]AUTO mode: approval window expired after {} seconds; approving.[/]",
                           static_cast<int64_t>(window->count()));
    return "approve";
  }
  if (!woken) return std::string(approval_unanswered);
  const std::lock_guard lock(active_mutex_);
  return or_default(pending->decision, "reject");
}

runtime::DepsPtr AgentRegistry::build_loop_deps(const std::string& req_id) {
  auto deps = std::make_shared<runtime::LoopDeps>(base_deps_ ? *base_deps_ : runtime::LoopDeps{});
  deps->display_task_list = nullptr;
  deps->display_retask = nullptr;
  deps->can_ask = nullptr;
  std::weak_ptr<AgentRegistry> weak = weak_from_this();
  auto ask = [weak, req_id](const std::string& text, bool destructive, bool standing = true) {
    const auto self = weak.lock();
    return self && self->request_approval(req_id, text, std::filesystem::current_path(), 300s, destructive, standing) ==
                       "approve";
  };
  deps->request_command_approval = [ask](const std::string& command, const std::string&) {
    return ask(command, false);
  };
  // What no standing approval may cover, trusting an application among them, is always put to the sender.
  deps->request_confirmation = [ask](const std::string& action, const std::string& detail) {
    return ask(trim(detail).empty() ? action : action + "\n" + detail, false, false);
  };
  deps->request_file_write_approval = [ask](const std::string& path, const std::string&, const std::string& reason) {
    return ask("WRITE " + path + " — " + reason, false);
  };
  deps->request_file_delete_approval = [ask](const std::string& path, const std::string& preview,
                                             const std::string& reason) {
    return ask("DELETE " + path + " — " + reason + "\n" + preview, true);
  };
  return deps;
}

void AgentRegistry::enter_active(const std::string& req_id, const Event& abort) {
  const std::lock_guard lock(active_mutex_);
  active_requests_.insert_or_assign(req_id, abort);
  if (stopping_.is_set()) abort.set();
}

void AgentRegistry::leave_active(const std::string& req_id) {
  const std::lock_guard lock(active_mutex_);
  active_requests_.erase(req_id);
}

void AgentRegistry::handle_abort(const std::string& req_id, const Json& payload) {
  const std::string target = payload["targetReqId"].text();
  if (target.empty()) return push_final(req_id, "fail", "missing 'targetReqId' in abort payload");
  const std::string reason = payload["reason"].text();
  console().print_format("[dim yellow]Abort request for {}: {}[/]", target, or_default(reason, "(no reason)"));
  std::optional<Event> abort;
  std::shared_ptr<PendingApproval> pending;
  {
    const std::lock_guard lock(active_mutex_);
    if (auto found = active_requests_.find(target); found != active_requests_.end()) abort = found->second;
    if (auto found = pending_approvals_.find(target); found != pending_approvals_.end()) pending = found->second;
    if (pending) pending->decision = "reject";
  }
  if (pending) pending->woken.set();
  if (abort) {
    abort->set();
    return push_final(req_id, "success", "abort signal sent to " + target);
  }
  if (pending) return push_final(req_id, "success", "pending approval for " + target + " rejected");
  push_final(req_id, "fail", fmt::format("request '{}' not found or not abortable", target));
}

void AgentRegistry::handle_approval_response(const std::string& req_id, const Json& payload) {
  const std::string target = payload["targetReqId"].text();
  if (target.empty()) return push_final(req_id, "fail", "missing 'targetReqId' in approval-response");
  const std::string decision = payload["decision"].is_string() ? payload["decision"].str() : "reject";
  const std::string feedback = payload["feedback"].text();
  std::shared_ptr<PendingApproval> pending;
  {
    const std::lock_guard lock(active_mutex_);
    if (auto found = pending_approvals_.find(target); found != pending_approvals_.end()) pending = found->second;
    if (pending) pending->decision = decision;
  }
  if (!pending) return push_final(req_id, "fail", fmt::format("no pending approval for '{}'", target));
  pending->woken.set();
  console().print_format("[dim green]Approval response for {}: {}{}[/]", target, decision,
                         feedback.empty() ? "" : " — " + feedback);
  push_final(req_id, "success", fmt::format("approval {} applied to {}", decision, target));
}

void AgentRegistry::handle_term_close(const std::string& req_id, const Json& payload) {
  const std::string name = trim(payload["name"].text());
  int depth = 0;
  std::string own;
  {
    const std::lock_guard lock(identity_mutex_);
    depth = depth_;
    own = terminal_name_;
  }
  if (depth > 0 && (name.empty() || name == own)) {
    push_final(req_id, "success", own);
    console().print("[yellow]Ombrel closed this sub-terminal.[/]");
    run_in_background("remote-close", [self = shared_from_this()] {
      std::this_thread::sleep_for(300ms);
      best_effort("unregister from the bridge", [&] { self->unregister(); });
      best_effort("reset the terminal", terminal::reset_to_pristine);
      best_effort("stop the application processes", [] { apps::stop_app_processes(0s); });
      force_exit(0);
    });
    return;
  }
  if (to_lower(name) == "term0") return push_final(req_id, "fail", "term0 (primary) cannot be closed remotely");
  const runtime::TerminalPtr terminal = runtime::get_terminal(name);
  if (!terminal) return push_final(req_id, "fail", fmt::format("no sub-terminal named '{}'", name));
  const runtime::SessionPtr session = terminal->session;
  const pid_t pid = session ? session->pid() : 0;
  runtime::unregister_terminal(name);
  if (pid > 0) {
    run_in_background("remote-close-kill", [session, pid] {
      std::this_thread::sleep_for(1s);
      if (session->is_alive()) ::kill(pid, SIGKILL);
    });
  }
  console().print(tui::Panel(tui::Text::from_markup(tui::markup("Ombrel closed sub-terminal [bold]{}[/]", name)),
                             "Remote Terminal", "yellow"));
  push_final(req_id, "success", name);
}

}  // namespace qorvane::bridge
