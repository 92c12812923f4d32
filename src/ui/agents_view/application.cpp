// The view as a running full-screen application: layout, keys, hub wake-ups and the animation that follows activity.
#include <unistd.h>

#include "base/text.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/terminals.hpp"
#include "ui/agents_view/controller.hpp"
#include "ui/agents_view/pane.hpp"
#include "ui/agents_view/styles.hpp"

namespace qorvane::ui::agents_view {
namespace {

constexpr int rail_columns = 30;
// At exactly 96 columns the rail and its separator take 31, which leaves 65 for the right side.
constexpr int rail_min_columns = 96;
constexpr int panel_columns = 34;
constexpr Seconds notice_lifetime = 6s;
constexpr int prompt_max_rows = 5;

// The transparent comparator lets needs_attention look up a string_view without building a string.
const std::set<std::string, std::less<>> attention_types = {
    "agent_done",     "agent_error",     "node_failed",        "step_failed",         "agent_message",
    "input_rejected", "workflow_paused", "approval_requested", "agent_message_failed"};

std::string name_or_id(const runtime::AgentPtr& agent, const std::string& id) {
  return agent ? or_default(runtime::guarded(agent->name), id) : id;
}

tui::FragmentRows separator_column(int /*width*/, int height) {
  return tui::FragmentRows(static_cast<size_t>(height), {{"│", "class:separator"}});
}

}  // namespace

bool needs_attention(std::string_view event_type) { return attention_types.contains(event_type); }

AgentsModeController::AgentsModeController(ViewHost host)
    : host_(std::move(host)), terminal_(or_default(host_.terminal_name, runtime::root_terminal)) {
  shown_terminal_ = terminal_;
  // Remembered so that animate can tell when the signature changes and the styles need replacing.
  theme_signature_ = theme_signature();
  app_ = std::make_unique<tui::Application>(tui::AppOptions{.full_screen = true,
                                                            .mouse = tui::MouseMode::hover,
                                                            .styles = current_style(),
                                                            .tty = host_.tty,
                                                            .min_frame_gap = 30ms,
                                                            .timers_redraw = false},
                                            [this](const tui::Canvas& canvas) { draw(canvas); });
  // Every edit is copied into the selected agent's pane, which keeps a draft per agent. Without a
  // selection the text lives in the input only.
  input_.on_change = [this] {
    if (!selected_id_.empty()) pane(selected_id_).draft = input_.text();
  };
  const runtime::AgentPtr dialog = runtime::get_dialog_agent_for_terminal(terminal_);
  // The terminal's dialog agent is preselected only when it is deployed in a different terminal.
  if (dialog && runtime::agent_deployment_terminal(dialog) != terminal_) selected_id_ = dialog->id;
  agents();
  bind_keys();
}

AgentsModeController::~AgentsModeController() = default;

void AgentsModeController::run() {
  {
    const std::lock_guard lock(approval_mutex_);
    closed_ = false;
  }
  const ScopeExit subscription =
      runtime::ui_hub().subscribe([this](const runtime::AgentUIEvent& event) { on_event(event); });
  // Declared after the subscription and therefore destroyed before it: on every way out, including
  // an exception, open approvals are denied while hub events still arrive.
  const ScopeExit denial([this] { deny_pending_approvals(true, "agents_mode_closed"); });
  std::function<void()> tick;
  // Each tick schedules the next one after the delay that animate returns. The lambda reaches
  // `tick` by reference, so it may run only while this call is on the stack.
  tick = [this, &tick] { app_->after(animate(), tick); };
  app_->after(0s, tick);
  try {
    app_->run();
  } catch (const Interrupted&) {
    // Ctrl+C closes the view.
  }
}

// Advances the scroll animation, picks up a changed theme and decides both whether to redraw and
// how soon to look again.
std::chrono::milliseconds AgentsModeController::animate() {
  const bool moved = step_scroll_animation();
  bool toast_open = false;
  {
    const std::lock_guard lock(mutex_);
    // The extra half second matches the idle delay of 500 ms, so a redraw still follows once the
    // notice has passed its lifetime.
    toast_open = !notice_.empty() && elapsed_since(notice_at_) <= notice_lifetime + 0.5s;
  }
  const bool active = moved || pending_approval() ||
                      std::any_of(last_agents_.begin(), last_agents_.end(),
                                  [this](const runtime::AgentPtr& agent) { return working(agent); });
  if (std::string signature = theme_signature(); signature != theme_signature_) {
    theme_signature_ = std::move(signature);
    app_->set_styles(current_style());
    app_->invalidate();
  }
  // Timers do not redraw by themselves in this application (`timers_redraw` is false), so a tick
  // has to ask for the frame it needs.
  if (moved || active || toast_open) app_->invalidate();
  // Scrolling gets about 30 steps a second and working agents or an open approval about 12. At
  // rest, two ticks a second are enough to notice a new theme.
  return moved ? 33ms : active ? 80ms : 500ms;
}

void AgentsModeController::exit() { app_->exit(); }

void AgentsModeController::invalidate() { app_->invalidate(); }

std::string AgentsModeController::shown_terminal() const {
  // The copy for the caller is made while the lock is held, so no reference to the guarded string
  // gets out.
  const std::lock_guard lock(mutex_);
  return shown_terminal_;
}

std::string AgentsModeController::notice() const {
  const std::lock_guard lock(mutex_);
  return notice_;
}

void AgentsModeController::set_notice(std::string text) {
  // Text and time change under one lock, so animate cannot pair a new text with an old time. The
  // redraw is left to the callers and to animate.
  const std::lock_guard lock(mutex_);
  notice_ = std::move(text);
  notice_at_ = Clock::now();
}

void AgentsModeController::begin_model_probe() {
  {
    const std::lock_guard lock(mutex_);
    // Only an idle probe starts; a call during or after a probe leaves its state and result alone.
    if (probe_ == Probe::idle) probe_ = Probe::running;
  }
  // The row cache is cleared in a posted callback, after the lock is released, so this can be
  // called from outside the application's loop.
  app_->post([this] { clear_row_cache(); });
}

void AgentsModeController::set_available_models(const Strings& ids) {
  {
    const std::lock_guard lock(mutex_);
    std::set<std::string> found;
    for (const std::string& id : ids)
      if (!id.empty()) found.insert(id);
    // Blank ids and duplicates are gone by now: {"", "a", "a"} leaves one id and counts as done,
    // while a list of blanks leaves none and counts as failed.
    model_ids_ = found.empty() ? std::nullopt : std::optional(std::move(found));
    probe_ = model_ids_ ? Probe::done : Probe::failed;
  }
  app_->post([this] { clear_row_cache(); });
}

tui::Size AgentsModeController::size() const {
  // Before the first draw there is no recorded size, so the terminal is asked directly. Afterwards
  // the layout goes by the size of the canvas last drawn.
  if (rows_on_screen_ > 0) return size_;
  return tui::terminal_size(host_.tty ? host_.tty->output : STDOUT_FILENO, {100, 30});
}

bool AgentsModeController::narrow() const { return size().columns < rail_min_columns; }

int AgentsModeController::rail_width() const { return narrow() ? 0 : rail_columns; }

int AgentsModeController::right_width() const {
  const int columns = size().columns;
  // One column goes to the separator: 120 columns give 120 - 30 - 1 = 89. Without a rail the full
  // width is used, and the result never drops below 30.
  return std::max(30, rail_width() > 0 ? columns - rail_width() - 1 : columns);
}

bool AgentsModeController::panel_shows() const {
  const int columns = size().columns;
  // A pinned choice beats the automatic rule, but a panel pinned open still needs 100 columns and
  // stays hidden until they are there. Unpinned, it appears from 150 columns, where the transcript
  // keeps 150 - 31 - 35 = 84.
  if (profile_pinned_) return *profile_pinned_ && columns >= 100;
  return columns >= 150;
}

void AgentsModeController::on_event(const runtime::AgentUIEvent& event) {
  if (is_one_of(event.event_type, {"agent_done", "agent_error", "agent_aborted"})) {
    // The callback carries copies of the event's fields, because it runs later, when the
    // referenced event may be gone. Selection and agent names are read at that point, not when the
    // event arrives.
    app_->post(
        [this, type = event.event_type, id = event.agent_id, summary = event.summary, terminal = event.terminal_name] {
          // An agent finishing in another terminal raises no notice here, though the event still
          // causes a redraw.
          if (terminal != terminal_) return;
          const std::string name = name_or_id(runtime::get_agent(id), id);
          if (type == "agent_done") {
            set_notice(id == selected_id_ ? "Ready · Enter a message or Esc to return" : name + " finished");
          } else if (type == "agent_aborted") {
            set_notice("Aborted " + name);
          } else {
            set_notice(fmt::format("Failed {}: {}", name, crop(summary, 72)));
          }
        });
  }
  app_->invalidate();
}

void AgentsModeController::leave(const std::string& notice_text) {
  if (!notice_text.empty()) set_notice(notice_text);
  // Emptying the input runs on_change, so the selected agent's stored draft is emptied as well.
  input_.set_text("");
  app_->exit();
}

// Each press undoes one layer, and only the last one leaves. On a narrow screen with a selection
// and the overlay open, that takes four presses: selection, overlay, back to the list, out.
void AgentsModeController::on_escape() {
  if (selection_) {
    selection_.reset();
  } else if (overlay_) {
    overlay_ = false;
  } else if (narrow() && !narrow_list_mode_) {
    narrow_list_mode_ = true;
  } else {
    return leave();
  }
  invalidate();
}

// Copies a selection if there is one, otherwise clears the input, otherwise shows a hint; it never
// closes the view. When copying fails, the selection stays and the key acts as if nothing were
// selected.
void AgentsModeController::on_copy_key() {
  if (const std::string text = selected_text(); !text.empty() && copy_to_clipboard(text)) {
    selection_.reset();
    set_notice(fmt::format("Copied {} characters", char_count(text)));
  } else if (!input_.text().empty()) {
    input_.set_text("");
  } else {
    set_notice("Esc to go back");
  }
  invalidate();
}

void AgentsModeController::bind_keys() {
  tui::KeyBindings& keys = app_->keys();
  const auto list_mode = [this] { return narrow() && narrow_list_mode_; };
  // The approval card sees each key before the bindings do, and a true result keeps the key from
  // them.
  keys.intercept([this](const tui::Key& key) { return screen_card_key(key); });
  keys.bind_other([this](const tui::Key& key) {
    if (input_.handle(key)) invalidate();
  });
  keys.bind("tab", [this] {
    overlay_ = !overlay_;
    invalidate();
  });
  keys.bind("enter", [this] { submit(); });
  keys.bind(
      "enter",
      [this] {
        // With no agent selected there is no transcript to open, so the list stays.
        if (!selected_id_.empty()) narrow_list_mode_ = false;
        invalidate();
      },
      list_mode);
  keys.bind("up", [this] { cycle_agent(-1); }, list_mode);
  keys.bind("down", [this] { cycle_agent(1); }, list_mode);
  keys.bind("escape", [this] { on_escape(); });
  keys.bind_each({"ctrl+q", "ctrl+d"}, [this] { leave(); });
  keys.bind("ctrl+c", [this] { on_copy_key(); });
  // Bound only while the overlay is open, since at other times q is a letter to type.
  keys.bind("q", [this] { leave(); }, [this] { return overlay_; });
  keys.bind("alt+up", [this] { cycle_agent(-1); });
  keys.bind("alt+down", [this] { cycle_agent(1); });
  keys.bind("alt+left", [this] { cycle_terminal(-1); });
  keys.bind("alt+right", [this] { cycle_terminal(1); });
  keys.bind("pageup", [this] { scroll(page_size()); });
  keys.bind("pagedown", [this] { scroll(-page_size()); });
  keys.bind("end", [this] { follow_latest(); });
  keys.bind("ctrl+o", [this] {
    expand_all_ = !expand_all_;
    for (auto& [id, state] : panes_)
      if (state->last_total) state->relayout = true;
    set_notice(expand_all_ ? "Showing full tool output" : "Tool output collapsed");
    invalidate();
  });
  keys.bind("ctrl+r", [this] {
    const runtime::AgentPtr agent = selected_id_.empty() ? nullptr : runtime::get_agent(selected_id_);
    if (!agent) return;
    Pane& state = pane(agent->id);
    // Raw output can be switched on only where there are mirrored lines, but it can always be
    // switched off again.
    if (!state.raw && mirror_lines(agent).empty()) {
      set_notice("Raw terminal output is only recorded for the main agent");
    } else {
      state.raw = !state.raw;
      state.relayout = true;
      set_notice(state.raw ? "Raw terminal output" : "Transcript view");
    }
    invalidate();
  });
  keys.bind("ctrl+p", [this] {
    // The toggle starts from what is on screen, not from the last pin, so the first press at 160
    // columns closes the panel that opened by itself.
    profile_pinned_ = !panel_shows();
    if (*profile_pinned_ && size().columns < 100) set_notice("The profile panel needs at least 100 columns");
    clear_row_cache();
    invalidate();
  });
}

int AgentsModeController::prompt_height(int width) const {
  if (input_.text().empty()) return 1;
  // These numbers must agree with draw_prompt: its text window is 4 columns narrower than the box,
  // and its prompt, an arrow and a blank, is 2 cells wide. Otherwise the box would have the wrong
  // height for the wrapped text.
  return input_.wrapped_height(width - 4, 2, prompt_max_rows);
}

void AgentsModeController::draw(const tui::Canvas& canvas) {
  // Recorded before anything else, because narrow, rail_width and panel_shows all derive the
  // layout from it.
  size_ = {canvas.width(), canvas.height()};
  rows_on_screen_ = canvas.height();
  const tui::Canvas root = canvas.filled("class:root");
  const tui::PaneRender rail = [this](int width, int height) { return rail_lines(width, height); };
  const auto rail_mouse_handler = [this](const tui::Mouse& mouse) { rail_mouse(mouse); };
  if (narrow() && narrow_list_mode_) {
    const auto parts = root.split_rows({{.weight = 1}, {.cells = 1}});
    tui::draw_pane(parts[0].filled("class:rail.bg"), rail, rail_mouse_handler);
    tui::draw_rows(parts[1], {footer_line(parts[1].width())});
    // The list takes the whole screen and draw_right is not reached, so a request that arrives now
    // has no card, and its keys remain typing until the transcript is shown.
    return;
  }
  if (rail_width() == 0) return draw_right(root);
  const auto columns = root.split_columns({{.cells = rail_width()}, {.cells = 1}, {.weight = 1}});
  tui::draw_pane(columns[0].filled("class:rail.bg"), rail, rail_mouse_handler);
  tui::draw_pane(columns[1], separator_column);
  draw_right(columns[2]);
}

// Sorts a key between answering the open approval and typing. True means that the key is used up;
// false passes it on to the ordinary bindings.
bool AgentsModeController::screen_card_key(const tui::Key& key) {
  using Kind = tui::DeliberateKeys::Kind;
  const ApprovalPtr request = pending_approval();
  // Before its card is drawn, a key is typing like any other.
  if (!request || request->id != card_drawn_) return false;
  // A y or n after a line already begun is more of that line.
  const bool composing = !input_.text().empty();
  const auto verdict = card_keys_.press(key, app_->read_at());
  if (verdict.kind == Kind::held && !composing) {
    // With an empty line, a lone letter could be an answer or the start of a word, so it waits for
    // `gap`. If no other key settles it first, settle_card_key does.
    app_->after(tui::DeliberateKeys::gap, [this] { settle_card_key(); });
  } else if (verdict.kind == Kind::answer) {
    if (composing) {
      input_.handle({.name = "paste", .text = verdict.key->text});
      return false;  // and the Enter sends the line, as it would without a card
    }
    resolve_approval(to_lower(verdict.key->text) == "y");
  } else if (verdict.kind == Kind::other || (key.name == "backspace" && composing)) {
    return false;
  } else if (const std::string typed = card_keys_.take_text(); !typed.empty()) {
    // Text that the card held back turned out to be typing and goes into the input in one piece.
    // With a line already begun this also covers a letter just held, so it appears without delay.
    input_.handle({.name = "paste", .text = typed});
  }
  invalidate();
  return true;
}

void AgentsModeController::settle_card_key() {
  const auto lone = card_keys_.settle();
  // The timer may fire after a later key has already used the held one; then there is nothing left
  // to do.
  if (!lone) return;
  const std::string letter = to_lower(lone->text);
  // A key held for a card that went meanwhile is typing, as it would be without a card.
  if (!(letter == "y" || letter == "n") || !resolve_approval(letter == "y"))
    input_.handle({.name = "paste", .text = lone->text});
  invalidate();
}

void AgentsModeController::draw_right(const tui::Canvas& canvas) {
  const int width = canvas.width();
  const ApprovalPtr request = pending_approval();
  if (request && request->id != card_drawn_) {
    // This id is what lets screen_card_key treat keys as answers. The key and click trackers start
    // afresh with it, so input left over from an earlier card cannot count towards this one.
    card_drawn_ = request->id;
    card_keys_ = tui::DeliberateKeys();
    card_clicks_ = tui::DeliberateClicks();
  }
  // Without a request the card has no rows, and its part of the layout gets a height of 0.
  const std::vector<Fragments> card = request ? approval_rows(*request, width) : std::vector<Fragments>{};
  const auto parts = canvas.split_rows({{.cells = 1},
                                        {.cells = 1},
                                        {.weight = 1},
                                        {.cells = static_cast<int>(card.size())},
                                        {.cells = prompt_height(width) + 2},
                                        {.cells = 1}});
  tui::draw_pane(
      parts[0], [this](int row_width, int) { return title_lines(row_width); },
      [this](const tui::Mouse& mouse) { title_mouse(mouse); });
  tui::draw_rows(parts[1], {{{repeat("─", static_cast<size_t>(width)), "class:separator"}}});
  const auto transcript = [this](int pane_width, int height) { return transcript_lines(pane_width, height); };
  const auto transcript_mouse_handler = [this](const tui::Mouse& mouse) { transcript_mouse(mouse); };
  // The overlay puts the rail in place of both the transcript and the profile panel, so it is
  // tested first.
  if (overlay_) {
    tui::draw_pane(
        parts[2], [this](int pane_width, int height) { return rail_lines(pane_width, height); },
        [this](const tui::Mouse& mouse) { rail_mouse(mouse); });
  } else if (panel_shows()) {
    const auto columns = parts[2].split_columns({{.weight = 1}, {.cells = 1}, {.cells = panel_columns}});
    tui::draw_pane(columns[0], transcript, transcript_mouse_handler);
    tui::draw_pane(columns[1], separator_column);
    tui::draw_pane(columns[2].filled("class:panel.bg"),
                   [this](int pane_width, int height) { return panel_lines(pane_width, height); });
  } else {
    tui::draw_pane(parts[2], transcript, transcript_mouse_handler);
  }
  if (request) {
    tui::draw_rows(parts[3], card);
    parts[3].on_mouse([this](const tui::Mouse& mouse) { approval_mouse(mouse); });
  }
  draw_prompt(parts[4]);
  tui::draw_rows(parts[5], {footer_line(width)});
}

void AgentsModeController::draw_prompt(const tui::Canvas& canvas) {
  const int width = canvas.width();
  const runtime::AgentPtr agent = selected_id_.empty() ? nullptr : runtime::get_agent(selected_id_);
  const bool asking = pending_approval() != nullptr;
  const bool busy = working(agent);
  const std::string border = asking ? "class:box" : busy ? "class:box.active" : "class:box";
  // The width is clamped before the cast, as a negative number would become a huge count.
  const std::string line = repeat("─", static_cast<size_t>(std::max(0, width - 2)));
  tui::draw_rows(canvas.row(0), {{{"╭" + line + "╮", border}}});
  tui::draw_rows(canvas.row(canvas.height() - 1), {{{"╰" + line + "╯", border}}});
  // The two rows taken off are those that draw_right added to prompt_height for the borders.
  const int inner_rows = canvas.height() - 2;
  for (int y = 1; y <= inner_rows; ++y) {
    canvas.put({0, y}, "│", border);
    canvas.put({width - 1, y}, "│", border);
  }
  const tui::Canvas window = canvas.sub({2, 1, width - 4, inner_rows});
  tui::Text prompt(busy ? "↳ " : "› ", agent ? "class:input.caret" : "class:placeholder");
  std::string placeholder;
  const std::string name = agent ? name_or_id(agent, agent->id) : "";
  if (!agent) {
    placeholder = "No Agent selected";
  } else if (asking) {
    // Tested before the busy case, so an agent that is both working and waiting for approval shows
    // the request first.
    placeholder = "Answer the request above first";
  } else if (busy) {
    placeholder = fmt::format("Add guidance for {} while it works…", name);
  } else {
    placeholder = fmt::format("Message {}…   @name routes one message elsewhere", name);
    // A long name first costs the hint about @name, and only what is still too wide is cropped.
    if (cells(placeholder) > right_width() - 8) placeholder = crop(fmt::format("Message {}…", name), right_width() - 8);
  }
  input_.draw_wrapped(window, prompt, tui::Text(placeholder, "class:placeholder"), true);
}

}  // namespace qorvane::ui::agents_view
