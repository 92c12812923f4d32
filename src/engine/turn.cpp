/*
 * Builds the working state of one turn, carries it through the phases and gives back what is left
 * when the turn ends. The session is frozen and the agent state cloned at construction, so writes
 * stay within the turn until `publish` gives the agent the live handle. Events for the host gather
 * in one batch that `flush_events` delivers, while notes for the model go into the state's
 * short-term memory. A change of shell goes through `adopt_shell`, which also keeps the agent's
 * own reference to it in step.
 */
#include "engine/turn.hpp"

#include <fmt/format.h>

#include "base/hash.hpp"
#include "base/thread.hpp"
#include "context/history.hpp"
#include "foundation/accounts.hpp"
#include "foundation/paths.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/inbox.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/session_id.hpp"
#include "runtime/short_memory.hpp"
#include "runtime/turn_signals.hpp"
#include "safety/store_guard.hpp"
#include "tui/symbols.hpp"

namespace qorvane::engine {
namespace {

using runtime::AgentPtr;
using runtime::guarded;

// Throws while the agent has a remote terminal. It runs in the constructor's initialiser list, so
// no Turn comes into being then and the destructor has nothing to undo. A null agent passes
// through.
AgentPtr local_agent(const std::string& id) {
  AgentPtr agent = runtime::get_agent(id);
  if (agent && !guarded(agent->remote_terminal).empty()) {
    throw Error("A linked Agent cannot execute locally; use /station.");
  }
  return agent;
}

// The account goes along only when the session names a user and an account is known; with either
// missing, `frozen_auth` gets no account at all.
Json frozen_session(const Json& session) {
  const std::string account = foundation::account_user_id();
  const bool checked = session["userId"].truthy() && !account.empty();
  return foundation::accounts::frozen_auth(session, checked ? std::optional(account) : std::nullopt);
}

// Stamps the caller's state before cloning it, so that both the original and the turn's copy carry
// the account.
runtime::StatePtr stamped_copy(runtime::AgentState& state) {
  state.update([](Json& record) { foundation::accounts::stamp(record, foundation::account_user_id()); });
  return state.clone();
}

// A turn off the main thread is in the background whatever its options say. `foreground` only
// offsets a depth other than 0: at depth 1 on the main thread it leads on to the agent test, where
// a subagent still counts as background.
bool runs_in_background(const TurnOptions& options, const AgentPtr& agent) {
  if (!is_main_thread() || (!options.foreground && options.depth != 0)) return true;
  return agent &&
         (guarded(agent->role) == runtime::AgentRole::subagent || agent->id != runtime::get_current_agent_id());
}

/// A background turn's reports are not for the user; a foreground one without a terminal keeps its channel.
runtime::DepsPtr silenced(runtime::LoopDeps deps, bool background) {
  deps.console = tui::Console::silent();
  if (background) deps.tell_user = nullptr;
  deps.render_terminal = false;
  deps.display_command_output = nullptr;
  deps.display_task_list = nullptr;
  return std::make_shared<const runtime::LoopDeps>(std::move(deps));
}

}  // namespace

// Members are initialised in the order of their declaration, and many read earlier ones:
// `interrupt` needs `agent` and `depth`, `renders` needs `background` and `state`, `deps` needs
// `renders`, and `context` needs five of them. Moving a declaration in the header can therefore
// make an initialiser read a member that is not built yet. Without explicit options, a nested turn
// with an agent listens to that agent's abort event and queue, any other turn to the user's.
Turn::Turn(const TurnOptions& options)
    : depth(options.depth),
      moves_process_directory(options.moves_process_directory),
      agent_id(options.agent_id),
      agent(local_agent(agent_id)),
      session(frozen_session(options.session)),
      state(stamped_copy(*options.state)),
      chat_history(options.chat_history),
      events_cb(options.events_cb),
      interrupt(options.interrupt_event.value_or(agent && depth > 0 ? agent->abort_event
                                                                    : runtime::get_user_interrupt_event())),
      typed_lines(options.message_queue ? options.message_queue
                  : agent && depth > 0  ? agent->message_queue
                                        : runtime::get_user_message_queue()),
      session_id(runtime::ensure_session_id(*state)),
      run_id(random_hex(32)),
      background(runs_in_background(options, agent)),
      renders(events_cb && !background && options.deps->render_terminal && !state->flag("_suppress_terminal_render")),
      deps(renders ? options.deps : silenced(*options.deps, background)),
      lang(context::detect_lang(options.input)),
      input(options.input),
      context({.deps = deps, .session = session, .state = state, .lang = lang, .interrupt = interrupt}),
      progress_cb_(options.progress_cb),
      shell_(options.existing_session),
      owns_shell_(!shell_) {}

Turn::~Turn() {
  best_effort("release the turn's shell", [&] {
    release_shell();
    // After `publish` the agent holds this same state, so the entry must not outlast the turn
    // there.
    state->erase("_active_tool");
    if (!inbox.empty()) runtime::restore_inbox(agent_id, std::move(inbox));
  });
}

std::string Turn::cwd() const {
  const std::string own = state->text("cwd");
  return own.empty() ? current_dir().string() : own;
}

runtime::TerminalPtr Turn::stationed_terminal() const {
  return runtime::get_terminal(runtime::agent_deployment_terminal(agent ? agent : runtime::get_current_agent()));
}

Json Turn::with_ids(Json fields) const {
  fields.set("session_id", session_id).set("run_id", run_id);
  return fields;
}

// Copies only the messages added since the last call. With a window of 50 and 80 messages, the
// first 30 are outlined and 50 copied whole; at 90 messages just the ten new ones are added, and
// those copied whole before stay whole.
std::span<const Json> Turn::earlier_history() {
  // While a turn runs its history only grows, so only what is new has to be copied; and of what lies
  // before the window that the views read whole, only an outline.
  chat_history->read([&](const Json::Array& messages) {
    const size_t window = context::full_history_window();
    // A history shorter than the copy is no longer the one that was copied, and a new window moves
    // the border between outlined and whole messages, so both cases start afresh.
    if (messages.size() < history_copy_.size() || std::exchange(history_window_, window) != window) {
      history_copy_.clear();
      // The counts were taken over the copy just dropped, so they go with it.
      history_counts_ = {};
    }
    // The inner minimum keeps the unsigned subtraction from wrapping: 10 messages with a window of
    // 50 give 10 - 10 = 0 outlined.
    const size_t outlined = messages.size() - std::min(messages.size(), window);
    for (size_t at = history_copy_.size(); at < messages.size(); ++at)
      history_copy_.push_back(at < outlined ? context::outline_message(messages[at]) : messages[at]);
  });
  history_counts_.update(history_copy_);
  return context::history_without_current_turn(history_copy_, input);
}

// Const although it writes: only the handle `state` is fixed, not the record behind it.
void Turn::note(std::string_view line) const { runtime::append_short_memory(*state, fmt::format("\n  {}", line)); }

void Turn::note_warning(std::string_view text) const { note(fmt::format("{} {}", tui::symbols::WARN, text)); }

void Turn::note_error(std::string text) {
  note("-Error: " + text);
  // Moved last, since the note above still needs the text.
  error = std::move(text);
}

// The note is written even without an events callback, when `say` prints nothing.
void Turn::warn(std::string_view text) const {
  say("[yellow]{} {}[/yellow]", tui::symbols::WARN, text);
  note_warning(text);
}

void Turn::record_reply(std::string_view text, std::string_view message_kind) {
  chat_history->append(Json::object({{"role", "assistant"}, {"content", text}, {"message_kind", message_kind}}));
  history_recorded = true;
}

// Without a callback the event is dropped here, which keeps the batch empty and lets
// `flush_events` call `events_cb` without testing it.
void Turn::queue(runtime::LoopEvent event) {
  if (events_cb) pending_events_.push_back(std::move(event));
}

void Turn::send(runtime::LoopEvent event) {
  queue(std::move(event));
  flush_events();
}

void Turn::flush_events() {
  // The batch is emptied before the callback runs, so an event queued from within it starts a new
  // batch and none is delivered twice.
  if (!pending_events_.empty()) events_cb(std::exchange(pending_events_, {}));
}

// The agent gets the handle itself rather than a copy, so later changes show without another call.
void Turn::publish(TurnPhase phase) const {
  if (agent) runtime::set_guarded(agent->state, state);
  if (progress_cb_) best_effort("report the turn's progress", [&] { progress_cb_(state, phase); });
}

void Turn::notify(const std::function<void(TurnObserver&)>& visit) const {
  // Each observer has its own guard, so one that fails does not keep the next from being called.
  for (const auto& observer : observers) best_effort("notify a turn observer", [&] { visit(*observer); });
}

// Ownership was settled at construction. If the caller passed a shell, a replacement counts as the
// caller's too: the agent's reference stays untouched and `release_shell` leaves it open.
void Turn::adopt_shell(runtime::SessionPtr shell) {
  shell_ = std::move(shell);
  if (owns_shell_ && agent) runtime::set_guarded(agent->ephemeral_session, shell_);
}

void Turn::release_shell() {
  if (!owns_shell_ || !shell_) return;
  // What the shell runs as it ends (a trap that a command of the model's set) is the model's.
  safety::store_guard::ModelCall ending;
  best_effort("close the turn's shell", [&] { shell_->close(); });
  // Also reached when closing fails, so the turn and the agent both let go of the shell and a
  // second release does nothing.
  adopt_shell(nullptr);
}

}  // namespace qorvane::engine
