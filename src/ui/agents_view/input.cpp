// What a typed line does, and the questions agents put to the user.
#include "base/regex.hpp"
#include "base/text.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/ui_hub.hpp"
#include "safety/secret_guard.hpp"
#include "ui/agents_view/controller.hpp"
#include "ui/agents_view/pane.hpp"

namespace qorvane::ui::agents_view {
namespace {

// Carries typed lines to agents and agents' questions to the user. A line passes through submit,
// dispatch and send_to, where the target's status and role decide whether it is queued, handed to
// the REPL, started as a new task or refused with a notice. A question is queued by
// request_approval on the asking agent's thread, which then waits on the request's event. Whoever
// removes a request from approvals_ under approval_mutex_ settles it: approved is written first,
// then done is set. Slash commands for the REPL are stored under the same mutex and the view is
// closed.
std::string name_of(const runtime::AgentPtr& agent) { return or_default(runtime::guarded(agent->name), agent->id); }

void publish(runtime::AgentUIEvent event) {
  best_effort("emit a UI event", [&] { runtime::ui_hub().emit(std::move(event)); });
}

}  // namespace

// Names what enter would do, testing in the order send_to uses: work in progress first, then the
// current agent, then employees. A current agent that is busy thus reads "send update", not
// "continue".
std::string AgentsModeController::input_action(const runtime::AgentPtr& agent) const {
  if (!agent) return "select an agent";
  if (working(agent)) return "send update";
  if (agent->id == runtime::get_current_agent_id()) return "continue";
  if (runtime::is_employee(runtime::guarded(agent->role))) return "new task";
  return "unavailable";
}

// Compares without regard to case, and only among live agents of the shown terminal. An agent
// whose id and name both match counts once. Two agents that share a name make the reference
// ambiguous, and the result is empty just as for no match, so a message is not sent to a guess.
// The registry stays locked for the whole scan.
std::string AgentsModeController::resolve_agent(const std::string& reference) const {
  std::string found;
  int matches = 0;
  const runtime::RegistryLock lock = runtime::lock_registry();
  for (const runtime::AgentPtr& agent : runtime::get_all_agents()) {
    if (agent->lifecycle_terminated || runtime::agent_scope_terminal(agent) != terminal_) continue;
    if (to_lower(agent->id) == to_lower(reference) || to_lower(agent->name) == to_lower(reference)) {
      found = agent->id;
      ++matches;
    }
  }
  return matches == 1 ? found : "";
}

void AgentsModeController::submit() {
  const std::string text = input_.text();
  input_.set_text("");
  const std::string word = to_lower(trim(text));
  // The program's ways out, and those of other terminal programs, leave the view; none reaches an agent.
  if (is_one_of(word, {"/q", "/back", "/exit", "/quit", ":q", ":q!", ":wq", ":x", "q", "quit", "exit"})) {
    return leave("Leaving Agents Mode");
  }
  dispatch(text);
}

void AgentsModeController::dispatch(const std::string& raw) {
  // Splits "@ana fix the test" into "ana" and "fix the test"; the text may run over several lines.
  // A bare "@ana" has nothing after the name, does not match and is sent as ordinary text to the
  // selected agent.
  static const Regex route(R"(^@([A-Za-z0-9_.:\-]+)\s+([\s\S]+)$)");
  const std::string line = trim(raw);
  if (line.empty()) return;
  // The check runs before the line is routed, queued or published, so a refused line reaches
  // neither an agent nor the event hub.
  if (std::string refusal = safety::input_error(line); !refusal.empty()) {
    set_notice(std::move(refusal));
    return invalidate();
  }
  if (line.starts_with('/')) {
    set_notice("Slash commands are handled by the main CLI; exit Agents Mode to run them");
    return invalidate();
  }
  follow_latest();
  std::string target_id = selected_id_;
  std::string text = line;
  if (const auto match = route.match(line)) {
    // An unknown or ambiguous name empties target_id, which ends in the notice below. The line
    // does not fall back to the selected agent.
    target_id = resolve_agent(match->str(1));
    text = trim(match->view(2));
  }
  const runtime::AgentPtr target = target_id.empty() ? nullptr : runtime::get_agent(target_id);
  // The terminal is compared here as well because a selected id has not passed through
  // resolve_agent.
  if (!target || runtime::agent_scope_terminal(target) != terminal_) {
    set_notice("Target Agent is not available in this terminal");
    return invalidate();
  }
  send_to(target, text);
  invalidate();
}

void AgentsModeController::send_to(const runtime::AgentPtr& target, const std::string& text) {
  const std::string name = name_of(target);
  const runtime::AgentStatus status = runtime::guarded(target->status);
  const runtime::AgentUIEvent base{.agent_id = target->id, .terminal_name = terminal_, .summary = text, .detail = text};
  // Copies the base event, so each use starts with the same agent, terminal and text, and changes
  // to one event do not show in the next.
  const auto with = [&](std::string type, std::string status_text) {
    runtime::AgentUIEvent event = base;
    event.event_type = std::move(type);
    event.status = std::move(status_text);
    return event;
  };
  if (runtime::is_working(status)) {
    try {
      // A false result means that the queue took nothing; the event then carries queue_full, so
      // the transcript does not report the message as queued.
      if (target->message_queue->push(text)) {
        publish(with("user_message", "queued"));
        set_notice("Queued for " + name);
      } else {
        publish(with("user_message_failed", "queue_full"));
        set_notice(name + " instruction queue is full");
      }
    } catch (const std::exception& error) {
      runtime::AgentUIEvent failed = with("user_message_failed", "delivery_error");
      failed.detail = error.what();
      publish(std::move(failed));
      set_notice(fmt::format("Could not queue instruction for {}: {}", name, error.what()));
    }
    return;
  }
  // What remains here is not working. Of these states only the finished ones and idle can take
  // input.
  if (!runtime::is_finished(status) && status != runtime::AgentStatus::idle) {
    set_notice(fmt::format("Agent state '{}' cannot accept input", runtime::to_string(status)));
    return;
  }
  // The block applies to new work alone: updates to a working agent have returned above. Two
  // events go out, the user's message marked as rejected and then the reason as an error.
  if (!host_.execution_block_reason.empty()) {
    publish(with("user_message", "rejected"));
    runtime::AgentUIEvent rejected = with("input_rejected", "error");
    rejected.summary = rejected.detail = host_.execution_block_reason;
    publish(std::move(rejected));
    set_notice(host_.execution_block_reason);
    return;
  }
  const runtime::AgentRole role = runtime::guarded(target->role);
  // Being the current agent is tested before the role, so its line continues the REPL's dialogue
  // even when it is an employee. Without a submit callback the pair is false and empty, which
  // gives "Could not reach the main CLI".
  if (target->id == runtime::get_current_agent_id()) {
    const auto [sent, detail] = host_.repl_submit ? host_.repl_submit(text) : std::pair{false, std::string()};
    set_notice(or_default(detail, sent ? "Sent" : "Could not reach the main CLI"));
  } else if (role == runtime::AgentRole::primary) {
    set_notice(fmt::format("Exit Agents Mode and use /agent {} to continue this conversation", target->id));
  } else if (!runtime::is_employee(role)) {
    set_notice(name + " is a finished temporary Agent and cannot accept a new assignment");
  } else if (!host_.start_assignment) {
    set_notice(name + " cannot take work in this terminal");
  } else {
    const Outcome started = host_.start_assignment(target->id, text);
    set_notice(started ? "Started new task for " + name : started.message);
  }
}

// Hands out the oldest question as a shared pointer, so the request stays alive for the caller
// even if another thread settles it once the lock is released.
ApprovalPtr AgentsModeController::pending_approval() const {
  const std::lock_guard lock(approval_mutex_);
  return approvals_.empty() ? nullptr : approvals_.front();
}

size_t AgentsModeController::approvals_waiting() const {
  const std::lock_guard lock(approval_mutex_);
  return approvals_.size();
}

bool AgentsModeController::agent_has_approval(const std::string& agent_id) const {
  const std::lock_guard lock(approval_mutex_);
  return std::any_of(approvals_.begin(), approvals_.end(),
                     [&](const ApprovalPtr& request) { return request->agent_id == agent_id; });
}

bool AgentsModeController::request_approval(const std::string& agent_id, const std::string& kind,
                                            const std::string& summary, const std::string& detail) {
  const runtime::AgentPtr agent = runtime::get_agent(agent_id);
  auto request = std::make_shared<ApprovalRequest>();
  request->id = fmt::format("approval-{}", std::chrono::system_clock::now().time_since_epoch().count());
  request->agent_id = agent_id;
  request->kind = kind;
  request->summary = or_default(summary, kind);
  request->detail = detail;
  request->terminal_name = or_default(runtime::agent_scope_terminal(agent), shown_terminal());
  const Json data = Json::object({{"approvalId", request->id}, {"kind", kind}, {"request", request->summary}});
  runtime::AgentUIEvent resolved{.event_type = "approval_resolved",
                                 .agent_id = agent_id,
                                 .terminal_name = request->terminal_name,
                                 .summary = request->summary,
                                 .status = "denied",
                                 .data = data};
  {
    // The closed check and the push share one lock, so no question can enter the queue after
    // closing has emptied it. The request is also announced under the lock: until it is released
    // nobody can take the question out, and its "requested" event precedes its "resolved" one.
    const std::lock_guard lock(approval_mutex_);
    if (!closed_) {
      approvals_.push_back(request);
      publish({.event_type = "approval_requested",
               .agent_id = agent_id,
               .terminal_name = request->terminal_name,
               .summary = request->summary,
               .detail = detail,
               .status = "waiting",
               .data = data});
    }
  }
  if (closed_flag()) {
    resolved.data.set("reason", "agents_mode_closed");
    publish(std::move(resolved));
    return false;
  }
  invalidate();
  // Waiting in slices of 100 ms lets the thread notice that its agent has stopped. With no agent
  // found for the id, the question is withdrawn after the first slice unless it was answered by
  // then.
  while (!request->done.wait_for(100ms)) {
    if (agent && !runtime::is_stopped(agent)) continue;
    bool removed = false;
    {
      const std::lock_guard lock(approval_mutex_);
      removed = std::erase(approvals_, request) > 0;
    }
    // Nothing erased means another thread already holds the request and is about to set done. The
    // loop goes back to waiting, so the answer is not read before it has been written.
    if (!removed) continue;  // answered meanwhile
    request->approved = false;
    request->done.set();
    resolved.data.set("reason", "agent_aborted");
    publish(std::move(resolved));
    set_notice(pending_approval() ? "" : "Denied: Agent aborted");
    invalidate();
    break;
  }
  return request->approved;
}

bool AgentsModeController::closed_flag() const {
  const std::lock_guard lock(approval_mutex_);
  return closed_;
}

bool AgentsModeController::resolve_approval(bool approved) {
  ApprovalPtr request;
  {
    const std::lock_guard lock(approval_mutex_);
    // The id ties the answer to the card on screen. If the question shown was withdrawn and
    // another moved to the front, the answer is dropped instead of settling a question the user
    // has not seen.
    if (approvals_.empty() || approvals_.front()->id != card_drawn_) return false;
    request = approvals_.front();
    approvals_.pop_front();
  }
  // The answer must be stored before done is set, since the waiting thread returns approved as
  // soon as it wakes.
  request->approved = approved;
  request->done.set();
  publish({.event_type = "approval_resolved",
           .agent_id = request->agent_id,
           .terminal_name = request->terminal_name,
           .summary = request->summary,
           .status = approved ? "approved" : "denied",
           .data = Json::object({{"approvalId", request->id}, {"kind", request->kind}})});
  // While further questions wait no notice is set, because the next card takes the user's
  // attention.
  if (!pending_approval()) set_notice(approved ? "Approved" : "Denied");
  invalidate();
  return true;
}

void AgentsModeController::deny_pending_approvals(bool close, const std::string& reason) {
  std::deque<ApprovalPtr> denied;
  {
    // Setting closed_ and emptying the queue under one lock leaves no gap: a request is either in
    // the swapped queue and denied below, or arrives later and finds the view closed. Events are
    // set and published after the lock is released.
    const std::lock_guard lock(approval_mutex_);
    if (close) closed_ = true;
    denied.swap(approvals_);
  }
  for (const ApprovalPtr& request : denied) {
    request->approved = false;
    request->done.set();
    publish({.event_type = "approval_resolved",
             .agent_id = request->agent_id,
             .terminal_name = request->terminal_name,
             .summary = request->summary,
             .status = "denied",
             .data = Json::object({{"approvalId", request->id}, {"kind", request->kind}, {"reason", reason}})});
  }
  if (!denied.empty()) set_notice("Denied pending approvals");
}

std::vector<Fragments> AgentsModeController::approval_rows(const ApprovalRequest& request, int width) {
  const int inner = width - 4;
  const std::string border = request.kind == "delete" ? "class:error" : "class:approval.border";
  const runtime::AgentPtr agent = runtime::get_agent(request.agent_id);
  const std::string name = agent ? name_of(agent) : request.agent_id;
  const std::string verb = request.kind == "command" ? "wants to run a command"
                           : request.kind == "write" ? "wants to write a file"
                           : request.kind == "delete"
                               ? "wants to delete a file"
                               : fmt::format("wants approval ({})", or_default(request.kind, "action"));
  Fragments title = {{fmt::format("◐ {} {}", name, verb), "class:approval.title"},
                     {" · on " + request.terminal_name, "class:muted"}};
  if (const size_t waiting = approvals_waiting(); waiting > 1)
    title.push_back({fmt::format(" · 1 of {}", waiting), "class:muted"});

  std::vector<Fragments> body;
  // One row per line of what is asked, with its control characters shown, so that what is approved is what is seen.
  for (const std::string& line : visible_lines(request.summary))
    for (Fragments& row : wrap({{line, "class:user.text"}}, inner)) body.push_back(std::move(row));
  Strings details;
  for (const std::string& line : split_lines(request.detail))
    if (!trim_view(line).empty()) details.push_back(line);
  // Keeps the last six lines that are not blank, and at most two rows of each, so the details take
  // no more than 12 rows however long they are.
  if (details.size() > 6) details.erase(details.begin(), details.end() - 6);
  for (const std::string& line : details) {
    std::vector<Fragments> rows = wrap({{visible_lines(line).front(), "class:muted"}}, inner, {}, {}, true);
    if (rows.size() > 2) rows.resize(2);
    for (Fragments& row : rows) body.push_back(std::move(row));
  }
  body.emplace_back();
  const std::string yes = " Approve  y ";
  const std::string no = " Deny  n ";
  body.push_back({{yes, hover_ == "button:yes" ? "class:button.hover" : "class:button.yes"},
                  {"  ", ""},
                  {no, hover_ == "button:no" ? "class:button.no.hover" : "class:button.no"}});
  // The top border is row 0, so the last body row has the index body.size(). One summary row, two
  // detail rows, the blank and the buttons make five, and the buttons are on row 5. Rows added
  // after the buttons would break this.
  const int button_row = static_cast<int>(body.size());
  // The left border and its blank take columns 0 and 1. The 12 cells of the first button fill 2 to
  // 13, two blanks follow, and the 9 cells of the second fill 16 to 24; the end columns are
  // exclusive. A change to the gap between the buttons must be made here too.
  button_hits_ = {{button_row, 2, 2 + cells(yes), true},
                  {button_row, 4 + cells(yes), 4 + cells(yes) + cells(no), false}};

  std::vector<Fragments> rows;
  Fragments top = {{"╭─ ", border}};
  append(top, title);
  // Corner, dash and blank before the title and blank and corner after it take five cells: at
  // width 60 a title of 40 leaves 15 dashes. The clamp comes before the cast, as a negative count
  // would become a huge unsigned one.
  top.push_back({" " + repeat("─", static_cast<size_t>(std::max(0, width - 5 - cells(title)))) + "╮", border});
  rows.push_back(fit(top, width));
  for (const Fragments& row : body) {
    Fragments line = {{"│ ", border}};
    append(line, fit(row, inner));
    line.push_back({" │", border});
    rows.push_back(merged(std::move(line)));
  }
  rows.push_back({{"╰" + repeat("─", static_cast<size_t>(std::max(0, width - 2))) + "╯", border}});
  return rows;
}

void AgentsModeController::approval_mouse(const tui::Mouse& mouse) {
  // Empty means that the pointer is on neither button, false that it is on the deny button, so the
  // optional has to be tested before its value.
  std::optional<bool> button;
  for (const auto& [row, from, to, yes] : button_hits_)
    if (row == mouse.y && mouse.x >= from && mouse.x < to) button = yes;
  if (mouse.action == tui::Mouse::Action::hover || mouse.action == tui::Mouse::Action::drag) {
    std::optional<std::string> over;
    if (button) over = *button ? "button:yes" : "button:no";
    if (over != hover_) {
      hover_ = over;
      invalidate();
    }
  } else {
    if (mouse.action == tui::Mouse::Action::release) drag_.reset();
    if (!card_clicks_.clicked(mouse, button ? (*button ? "yes" : "no") : "")) return;
    hover_.reset();
    resolve_approval(*button);
  }
}

bool AgentsModeController::open_picker(const std::string& name) {
  const runtime::AgentPtr agent = selected_id_.empty() ? nullptr : runtime::get_agent(selected_id_);
  if (!agent || runtime::guarded(agent->role) == runtime::AgentRole::subagent) return false;
  // The model picker returns before the checks for running work, which therefore hold back only a
  // resume.
  if (name == "model") {
    request_command({"/model @" + agent->id, "/agents " + agent->id});
    return true;
  }
  const std::string label_text = name_of(agent);
  const runtime::AgentPtr current = runtime::get_current_agent();
  const bool is_current = current && current->id == agent->id;
  const bool assigned = runtime::guarded(agent->active_assignment).has_value();
  std::string refusal;
  // For an agent other than the current one an open assignment is enough to refuse, even if it is
  // not working at the moment. The current agent is refused only while it works.
  if (working(agent) || (!is_current && assigned)) {
    refusal = fmt::format("Cannot resume {} while it is working", label_text);
  } else if (!is_current && working(current)) {
    refusal = fmt::format("Cannot resume {} while {} is working", label_text, name_of(current));
  }
  if (!refusal.empty()) {
    set_notice(refusal);
    invalidate();
    return false;
  }
  Strings commands;
  // The order matters: /resume carries no agent id, so another agent is made the current one
  // first.
  if (!is_current) commands.push_back("/agent " + agent->id);
  commands.push_back("/resume");
  commands.push_back("/agents " + agent->id);
  request_command(std::move(commands));
  return true;
}

void AgentsModeController::request_command(Strings commands) {
  {
    const std::lock_guard lock(approval_mutex_);
    // Replaces any earlier list, and is stored before exit so that the commands are in place when
    // the view ends.
    pending_commands_ = std::move(commands);
  }
  exit();
}

Strings AgentsModeController::take_pending_commands() {
  const std::lock_guard lock(approval_mutex_);
  // Taking and emptying are one step under the lock, so a second call does not get the same
  // commands again.
  return std::exchange(pending_commands_, {});
}

}  // namespace qorvane::ui::agents_view
