// The roster: who is listed, in which order, their status, work and profile, and the rail that shows them.
#include "base/text.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/terminals.hpp"
#include "tui/symbols.hpp"
#include "ui/agents_view/controller.hpp"
#include "ui/agents_view/pane.hpp"

namespace qorvane::ui::agents_view {
namespace {

struct StatusLook {
  const char* glyph;
  const char* style;
};

// Maps a status word to its look. Words not listed, "idle" among them, fall through to the idle
// look, so the function has an answer for any input.
StatusLook status_look(std::string_view status) {
  if (status == "running") return {"●", "class:running"};
  if (status == "thinking") return {"◐", "class:thinking"};
  if (status == "queued") return {"◌", "class:queued"};
  if (status == "waiting") return {"○", "class:waiting"};
  if (status == "done" || status == "ready") return {"✓", "class:done"};
  if (status == "error" || status == "aborted") return {"✗", "class:error"};
  return {"○", "class:idle"};
}

std::string role_label(runtime::AgentRole role) {
  switch (role) {
    case runtime::AgentRole::pool:
    case runtime::AgentRole::deployed:
      return "employee";
    case runtime::AgentRole::primary:
      return "main agent";
    case runtime::AgentRole::subagent:
      return "sub-agent";
  }
  // Reached for a value outside the listed roles; the label is then empty.
  return {};
}

// Gives "c" for "a/b/c" and returns a name without a slash unchanged.
std::string after_last_slash(const std::string& model) {
  const size_t slash = model.rfind('/');
  return slash == std::string::npos ? model : model.substr(slash + 1);
}

}  // namespace

std::string status_glyph(std::string_view status) { return status_look(status).glyph; }
std::string status_style(std::string_view status) { return status_look(status).style; }

// The host callback is optional; without it the terminal's own name serves as the label.
std::string AgentsModeController::label(const std::string& terminal) const {
  return host_.terminal_label ? host_.terminal_label(terminal) : terminal;
}

// Builds the roster for the current terminal and also repairs state: it refreshes last_agents_,
// which the paging code reads, and replaces a selection that is no longer listed. Other methods
// call it for these effects, so it is more than a getter.
std::vector<runtime::AgentPtr> AgentsModeController::agents() {
  std::vector<runtime::AgentPtr> listed;
  {
    // Held for both the filter and the sort, because the comparison reads fields of the shared
    // agents.
    const runtime::RegistryLock lock = runtime::lock_registry();
    for (const runtime::AgentPtr& agent : runtime::get_all_agents()) {
      if (agent->lifecycle_terminated || runtime::agent_scope_terminal(agent) != terminal_) continue;
      if (runtime::agent_deployment_terminal(agent) == terminal_) continue;
      listed.push_back(agent);
    }
    // The main agent comes first, then the older before the newer. The id settles equal creation
    // times, so the order does not change from one draw to the next.
    std::sort(listed.begin(), listed.end(), [](const runtime::AgentPtr& a, const runtime::AgentPtr& b) {
      const bool a_primary = a->role == runtime::AgentRole::primary;
      const bool b_primary = b->role == runtime::AgentRole::primary;
      if (a_primary != b_primary) return a_primary;
      if (a->created_at != b->created_at) return a->created_at < b->created_at;
      return a->id < b->id;
    });
  }
  last_agents_ = listed;
  const auto listed_id = [&](const std::string& id) {
    return std::any_of(listed.begin(), listed.end(), [&](const runtime::AgentPtr& agent) { return agent->id == id; });
  };
  // When the selected agent has gone, the terminal's dialog agent takes its place if it is listed,
  // otherwise the first in the list. An empty roster leaves the selection empty, and the dialog
  // agent is then not touched.
  if (!listed_id(selected_id_)) {
    const runtime::AgentPtr dialog = runtime::get_dialog_agent_for_terminal(terminal_);
    selected_id_ = dialog && listed_id(dialog->id) ? dialog->id : listed.empty() ? "" : listed.front()->id;
    if (!selected_id_.empty()) runtime::set_dialog_agent_for_terminal(terminal_, selected_id_);
  }
  return listed;
}

// A null agent counts as not working.
bool AgentsModeController::working(const runtime::AgentPtr& agent) const {
  return agent && runtime::is_working(runtime::guarded(agent->status));
}

// An agent at work shows its live status. Otherwise the recent events are read from the newest
// back, and the first decisive one wins. A start event ends the search: with an error followed by
// "agent_started" the old error is not reported, and the agent's own status is used.
std::string AgentsModeController::display_status(const runtime::AgentPtr& agent) const {
  const runtime::AgentStatus status = runtime::guarded(agent->status);
  if (runtime::is_working(status)) return std::string(runtime::to_string(status));
  const auto snapshot = runtime::ui_hub().agent_events(agent->id, 20);
  for (auto event = snapshot.events.rbegin(); event != snapshot.events.rend(); ++event) {
    const std::string& kind = (*event)->event_type;
    if (is_one_of(kind, {"agent_error", "node_failed", "step_failed"})) return "error";
    if (is_one_of(kind, {"agent_done", "workflow_completed"})) return "done";
    if (is_one_of(kind, {"agent_started", "workflow_started"})) break;
  }
  return or_default(runtime::to_string(status), "idle");
}

// Counts the events that need attention and are newer than the pane's read_seq, the mark that
// select moves forward.
int AgentsModeController::unread(const std::string& agent_id) {
  const uint64_t seen = pane(agent_id).read_seq;
  int count = 0;
  for (const runtime::UIEventPtr& event : runtime::ui_hub().agent_events(agent_id, 1000).events)
    if (event->seq > seen && needs_attention(event->event_type)) ++count;
  return count;
}

// Tries the sources from the most current to the oldest: the active assignment, the two state
// entries, then the last assignment in the history. The word "idle" stands for no task, and
// rail_card compares against it, so both places must change together.
std::string AgentsModeController::current_task(const runtime::AgentPtr& agent) const {
  const runtime::RegistryLock lock = runtime::lock_registry();
  if (agent->active_assignment && !agent->active_assignment->task.empty()) return agent->active_assignment->task;
  if (std::string task = agent->state->text("_assignment_task"); !task.empty()) return task;
  if (std::string objective = agent->state->text("objective"); !objective.empty()) return objective;
  if (!agent->assignment_history.empty() && !agent->assignment_history.back().task.empty())
    return agent->assignment_history.back().task;
  return "idle";
}

// Waiting states come first, since they hold whatever the last events were. After that the newest
// telling event decides.
std::string AgentsModeController::work_verb(const runtime::AgentPtr& agent) {
  if (agent_has_approval(agent->id)) return "Waiting for your approval…";
  const runtime::AgentStatus status = runtime::guarded(agent->status);
  if (status == runtime::AgentStatus::queued) return "Queued…";
  if (status == runtime::AgentStatus::waiting) return "Waiting…";
  const auto snapshot = runtime::ui_hub().agent_events(agent->id, 30);
  for (auto event = snapshot.events.rbegin(); event != snapshot.events.rend(); ++event) {
    const std::string& kind = (*event)->event_type;
    if (kind == "ai_stream") return "Writing…";
    if (kind == "ai_end") return "Working…";
    if (kind == "tool_started") return (*event)->summary.empty() ? "Running…" : crop((*event)->summary, 28);
    // The last step is over and nothing newer has been seen, so older events must not decide; the
    // search ends in "Thinking…".
    if (kind == "agent_started" || kind == "tool_finished" || kind == "tool") break;
  }
  return "Thinking…";
}

// Remembers in the pane when the work began, so the time runs on between draws. The mark is
// cleared when a call finds the agent not working; until then a new assignment does not restart
// the count.
Seconds AgentsModeController::working_elapsed(const runtime::AgentPtr& agent) {
  Pane& state = pane(agent->id);
  if (!working(agent)) {
    state.work_since.reset();
    return 0s;
  }
  if (!state.work_since) {
    state.work_since = Clock::now();
    const std::optional<double> started = [&]() -> std::optional<double> {
      const runtime::RegistryLock lock = runtime::lock_registry();
      return agent->active_assignment ? agent->active_assignment->started_at : std::nullopt;
    }();
    // The start time is in wall clock seconds, so just the difference is carried over to the mark.
    // Work that began 30 seconds before it was first seen here shows 30s at once. The lower bound
    // of 0 keeps a start time in the future from giving a negative duration.
    if (started) *state.work_since -= Seconds(std::max(0.0, unix_time() - *started));
  }
  return elapsed_since(*state.work_since);
}

// Collects what the view shows about an agent. Fields are copied in a short block under the
// registry lock; resolving the model and calling the host happen after it is released.
Profile AgentsModeController::profile_of(const runtime::AgentPtr& agent) const {
  Profile profile;
  std::string home;
  runtime::AgentToolPolicy tools;
  {
    const runtime::RegistryLock lock = runtime::lock_registry();
    profile.id = agent->id;
    profile.name = or_default(agent->name, agent->id);
    profile.role = std::string(runtime::to_string(agent->role));
    profile.role_label = role_label(agent->role);
    profile.title = agent->profile.title;
    profile.description = agent->profile.description;
    profile.tags = agent->profile.capability_tags;
    tools = agent->profile.tool_policy;
    home = agent->home_terminal;
    if (agent->role == runtime::AgentRole::primary) {
      // The generic title and description of the main agent are replaced by wording for this view;
      // a custom title or description is kept.
      if (profile.title.empty() || profile.title == "General Agent") profile.title = "Main agent";
      if (profile.description.starts_with("General-purpose"))
        profile.description = "Talks to you in the terminal and runs the work there.";
    }
    const std::string& specialist = agent->profile.specialist_role;
    // The specialist role is added unless the title already names it, ignoring case. "Reviewer"
    // with "security" becomes "Reviewer · security", while "Security Reviewer" stays as it is.
    if (!specialist.empty() && !contains(to_lower(profile.title), to_lower(specialist)))
      profile.title = profile.title.empty() ? specialist : profile.title + " · " + specialist;
  }
  const std::string deployed_in = runtime::agent_deployment_terminal(agent);
  profile.deployed = !deployed_in.empty();
  const runtime::ModelChoice choice = runtime::resolve_agent_model(agent);
  profile.provider = choice.provider;
  if (!choice.model.empty()) {
    profile.model = choice.model;
    const std::string base = runtime::guarded(agent->base_model);
    // A model equal to the agent's base model counts as pinned, even for a deployed agent, because
    // that test comes first.
    profile.model_source = base == choice.model ? "pinned at hire"
                           : profile.deployed   ? label(deployed_in) + " override"
                                                : "";
  } else {
    profile.model = host_.live_model ? host_.live_model() : "";
    profile.model_source = "backend default";
  }
  if (contains(profile.model, "/") && profile.provider.empty()) profile.model = after_last_slash(profile.model);
  {
    // mutex_ covers the model list and the probe state. While there is no list, model_available is
    // not assigned, so an unknown answer is not turned into a no. The name may be listed in full
    // or by the part after its last slash.
    const std::lock_guard lock(mutex_);
    if (!profile.model.empty() && model_ids_)
      profile.model_available =
          model_ids_->contains(profile.model) || model_ids_->contains(after_last_slash(profile.model));
    profile.checking = probe_ == Probe::running;
  }
  const runtime::AgentRole role = runtime::guarded(agent->role);
  profile.deployment = profile.deployed ? "deployed in " + label(deployed_in)
                       : role == runtime::AgentRole::subagent
                           ? "temporary · runs in its own shell"
                           : "not deployed · home " + label(or_default(home, terminal_));
  // No list and an empty list mean opposite things here: without one all tools are allowed, with
  // an empty one none are.
  if (!tools.allowed_tools) {
    profile.tools = "all tools";
  } else if (tools.allowed_tools->empty()) {
    profile.tools = "none";
  } else {
    const Strings& allowed = *tools.allowed_tools;
    // Names up to six tools and counts the rest: 9 allowed tools give six names and " +3". The min
    // keeps the end iterator inside a shorter list.
    profile.tools = join(
        Strings(allowed.begin(), allowed.begin() + static_cast<ptrdiff_t>(std::min<size_t>(6, allowed.size()))), ", ");
    if (allowed.size() > 6) profile.tools += fmt::format(" +{}", allowed.size() - 6);
  }
  if (!tools.denied_tools.empty()) {
    const Strings& denied = tools.denied_tools;
    profile.tools +=
        " · denies " +
        join(Strings(denied.begin(), denied.begin() + static_cast<ptrdiff_t>(std::min<size_t>(3, denied.size()))),
             ", ");
  }
  profile.task = working(agent) ? current_task(agent) : "";
  return profile;
}

// Switches the view to another agent. The checks and the change of dialog agent come first, so a
// false return leaves the selection, the drafts and the input as they were.
bool AgentsModeController::select(const std::string& agent_id) {
  const runtime::AgentPtr agent = runtime::get_agent(agent_id);
  if (!agent || runtime::guarded(agent->lifecycle_terminated) || runtime::agent_scope_terminal(agent) != terminal_)
    return false;
  // The REPL's focus in this terminal follows the view.
  if (!runtime::set_dialog_agent_for_terminal(terminal_, agent_id)) return false;
  // The draft must be stored before selected_id_ changes, or the text would land in the new
  // agent's pane. Selecting the same agent again stores and reloads its text, so nothing typed is
  // lost.
  if (!selected_id_.empty()) pane(selected_id_).draft = input_.text();
  selected_id_ = agent_id;
  input_.set_text(pane(agent_id).draft);
  overlay_ = false;
  Pane& state = pane(agent_id);
  const auto events = runtime::ui_hub().agent_events(agent_id, 1);
  // The newest event counts as read only if the pane follows its end; a pane that is scrolled back
  // keeps its unread count. The max keeps the mark from moving backwards.
  if (!events.events.empty() && state.follow) state.read_seq = std::max(state.read_seq, events.events.back()->seq);
  invalidate();
  return true;
}

void AgentsModeController::cycle_agent(int delta) {
  const auto listed = agents();
  if (listed.empty()) return;
  const auto found = std::find_if(listed.begin(), listed.end(),
                                  [&](const runtime::AgentPtr& agent) { return agent->id == selected_id_; });
  const int count = static_cast<int>(listed.size());
  // If the selection is not in the list, counting starts at the first agent.
  const int from = found == listed.end() ? 0 : static_cast<int>(found - listed.begin());
  // The second remainder makes negative steps wrap: from 0 with delta -1 and 5 agents, (-1 % 5 +
  // 5) % 5 is 4.
  const int index = ((from + delta) % count + count) % count;
  select(listed[static_cast<size_t>(index)]->id);
  const int page = rail_page_size(size().rows);
  if (index < rail_offset_) rail_offset_ = index;
  // Moves the rail just far enough to make the card the last of the page: index 7 with a page of 5
  // gives offset 3, which covers 3 to 7.
  if (index >= rail_offset_ + page) rail_offset_ = index - page + 1;
}

// Moves to the next or previous terminal, wrapping at the ends. The old draft is saved while
// selected_id_ still names its agent.
void AgentsModeController::cycle_terminal(int delta) {
  const auto terminals = runtime::get_all_terminals();
  if (terminals.empty()) return;
  const int count = static_cast<int>(terminals.size());
  int from = 0;
  for (int index = 0; index < count; ++index)
    if (runtime::guarded(terminals[static_cast<size_t>(index)]->name) == terminal_) from = index;
  if (!selected_id_.empty()) pane(selected_id_).draft = input_.text();
  terminal_ = runtime::guarded(terminals[static_cast<size_t>(((from + delta) % count + count) % count)]->name);
  {
    // shown_terminal_ is the copy of terminal_ that is written under mutex_.
    const std::lock_guard lock(mutex_);
    shown_terminal_ = terminal_;
  }
  selected_id_.clear();
  rail_offset_ = 0;
  // Called for its effect: with the selection cleared it picks the dialog agent or the first agent
  // of the new terminal, and the next line loads that agent's draft.
  agents();
  input_.set_text(selected_id_.empty() ? "" : pane(selected_id_).draft);
  overlay_ = false;
  invalidate();
}

int AgentsModeController::rail_page_size(int rows) const {
  // Two rows go to the header and its rule, and a card takes three: 32 rows give 30 / 3 = 10
  // cards. The result is at least 1, so the paging code has a usable page even on a tiny screen.
  const int fits = std::max(1, (rows - 2) / 3);
  if (static_cast<int>(last_agents_.size()) <= fits) return fits;
  return std::max(1, (rows - 8) / 4);
}

void AgentsModeController::scroll_rail(int delta) {
  const int page = rail_page_size(size().rows);
  // The last offset still fills a page: 12 agents with a page of 5 stop at 7. The inner max keeps
  // the upper bound from dropping below 0, which std::clamp does not allow.
  rail_offset_ = std::clamp(rail_offset_ + delta, 0, std::max(0, static_cast<int>(last_agents_.size()) - page));
  invalidate();
}

// Converts the host's animated text to this view's style strings. Without a host callback, or when
// it returns no fragments, the verb appears in the plain thinking style.
Fragments AgentsModeController::shimmer_fragments(const std::string& verb, Seconds elapsed) const {
  if (!host_.shimmer) return {{verb, "class:thinking"}};
  Fragments out;
  const tui::Text shimmering = host_.shimmer(verb, elapsed);
  for (const Fragment& part : shimmering.fragments()) {
    std::string style;
    if (part.style.starts_with('#')) {
      style = "fg:" + part.style;
    } else if (!part.style.empty()) {
      const Strings words = split_words(part.style);
      // The last word is taken as the colour and the text is made bold: "bold #ffcc00" becomes
      // "bold fg:#ffcc00".
      style = words.empty() ? "" : "bold fg:" + words.back();
    }
    out.push_back({part.text, style.empty() ? "class:thinking" : style});
  }
  return out.empty() ? Fragments{{verb, "class:thinking"}} : merged(std::move(out));
}

Fragments AgentsModeController::status_mark(const runtime::AgentPtr& agent) {
  // The elapsed time chooses the spinner frame, so the animation advances with the same clock as
  // the seconds on the card.
  if (working(agent)) return {{std::string(tui::symbols::spinner_frame(working_elapsed(agent))), "class:spinner"}};
  const StatusLook look = status_look(display_status(agent));
  return {{std::string(look.glyph) + " ", look.style}};
}

// Returns exactly three rows: name, activity and a blank one. rail_lines and rail_page_size count
// on that height, and so do the click areas, so a change here must be made there too.
std::vector<Fragments> AgentsModeController::rail_card(const runtime::AgentPtr& agent, int width) {
  const bool selected = agent->id == selected_id_;
  const std::string background = selected                        ? "class:rail.card.selected"
                                 : hover_ == "rail:" + agent->id ? "class:rail.card.hover"
                                                                 : "";
  const Fragment bar = selected ? Fragment{"▌", "class:rail.bar"} : Fragment{" ", background};
  const int badge = unread(agent->id);
  const std::string badge_text = badge > 0 ? fmt::format(" {} ", badge) : "";
  const std::string name = or_default(runtime::guarded(agent->name), agent->id);
  // Five cells are kept for the bar, the status mark and spacing, plus the badge and its gap. At
  // width 30 a badge " 4 " takes 3 + 1 cells, which leaves 21 for the name.
  const int name_room = width - 5 - (badge > 0 ? cells(badge_text) + 1 : 0);
  Fragments left = status_mark(agent);
  left.push_back({" ", ""});
  left.push_back({crop(name, name_room), selected ? "class:rail.name.selected" : "class:rail.name"});
  Fragments right;
  if (badge > 0) right = {{badge_text, "class:badge"}, {" ", ""}};
  Fragments first = {bar};
  append(first, styled(spread(left, right, width - 1), background));
  Fragments second = {bar, {"   ", background}};
  if (working(agent)) {
    const Seconds elapsed = working_elapsed(agent);
    // The bar and indent take 4 cells, so a verb cut to width - 10 leaves 6 for the time, enough
    // for " 9999s".
    append(second, styled(shimmer_fragments(crop(work_verb(agent), width - 10), elapsed), background));
    second.push_back(
        {fmt::format(" {}s", static_cast<int>(elapsed.count())), with_style("class:rail.meta", background)});
  } else {
    const std::string status = display_status(agent);
    const std::string task = current_task(agent);
    std::string subtitle;
    if (status == "error" || status == "aborted") {
      subtitle = or_default(runtime::guarded(agent->error), "failed");
    } else if ((status == "done" || status == "ready") && task != "idle") {
      subtitle = "done · " + task;
    } else {
      subtitle = or_default(profile_of(agent).title, task);
    }
    second.push_back({crop(subtitle, width - 5), with_style("class:rail.task", background)});
  }
  return {fit(first, width, background), fit(second, width, background), fit({}, width)};
}

// Draws the rail and, alongside it, rebuilds rail_hits_, the map from row number to click target
// that rail_mouse reads. The two must stay in step, so a target is entered at rows.size() before
// its row is added.
std::vector<Fragments> AgentsModeController::rail_lines(int width, int height) {
  const auto listed = agents();
  rail_hits_.clear();
  std::vector<Fragments> rows;
  int busy = 0;
  int unread_agents = 0;
  for (const runtime::AgentPtr& agent : listed) {
    busy += working(agent) ? 1 : 0;
    unread_agents += unread(agent->id) > 0 ? 1 : 0;
  }
  Strings parts = {" " + label(terminal_), std::to_string(listed.size())};
  if (busy > 0) parts.push_back(fmt::format("●{}", busy));
  if (unread_agents > 0) parts.push_back(fmt::format("◐{}", unread_agents));
  if (busy == 0 && unread_agents == 0) parts.push_back("idle");
  // Unread agents outrank busy ones in the colour, as they are waiting for the user.
  const char* head_style = unread_agents > 0 ? "class:approval" : busy > 0 ? "class:running" : "class:rail.count";
  rows.push_back(fit({{" " + join(parts, " · "), head_style}}, width));
  // The header reacts to clicks only if there is another terminal to go to.
  if (runtime::get_all_terminals().size() > 1) rail_hits_[0] = {Hit::header, ""};
  rows.push_back({{repeat("─", static_cast<size_t>(std::max(width, 0))), "class:separator"}});

  const int total = static_cast<int>(listed.size());
  const int page = rail_page_size(size().rows);
  // The roster may have shrunk since the last draw, so the offset is brought back into range
  // before it is used.
  rail_offset_ = std::clamp(rail_offset_, 0, std::max(0, total - page));
  int cards = std::min(page, total - rail_offset_);
  // Rows needed for a number of cards: two for the header, one for each arrow shown, three per
  // card. With 10 agents, offset 2 and 5 cards that is 2 + 1 + 1 + 15 = 19. Cards are dropped
  // until this fits, but one is kept.
  const auto needed = [&](int count) {
    return 2 + (rail_offset_ > 0 ? 1 : 0) + (rail_offset_ + count < total ? 1 : 0) + 3 * count;
  };
  while (cards > 1 && needed(cards) > height) --cards;

  if (rail_offset_ > 0) {
    rail_hits_[static_cast<int>(rows.size())] = {Hit::above, ""};
    rows.push_back(fit({{fmt::format(" ↑ {} more", rail_offset_), "class:muted"}}, width));
  }
  if (listed.empty()) {
    rows.push_back(fit({}, width));
    rows.push_back(fit({{" No Agents in this terminal", "class:muted"}}, width));
    rows.push_back(fit({{" /hire <name> adds one", "class:dim"}}, width));
  }
  for (int index = rail_offset_; index < rail_offset_ + cards; ++index) {
    const runtime::AgentPtr& agent = listed[static_cast<size_t>(index)];
    // All three rows of a card select its agent, the blank one included.
    for (int row = 0; row < 3; ++row) rail_hits_[static_cast<int>(rows.size()) + row] = {Hit::card, agent->id};
    for (Fragments& row : rail_card(agent, width)) rows.push_back(std::move(row));
  }
  if (rail_offset_ + cards < total) {
    rail_hits_[static_cast<int>(rows.size())] = {Hit::below, ""};
    rows.push_back(fit({{fmt::format(" ↓ {} more", total - rail_offset_ - cards), "class:muted"}}, width));
  }
  while (static_cast<int>(rows.size()) < height) rows.push_back(fit({}, width));
  // Together with the padding above, this makes the result exactly height rows long, even where a
  // single card did not fit.
  rows.resize(static_cast<size_t>(std::max(height, 0)));
  // Targets on rows that were cut off are removed, so a click below the rail's end finds nothing.
  for (auto hit = rail_hits_.begin(); hit != rail_hits_.end();)
    hit = hit->first >= height ? rail_hits_.erase(hit) : std::next(hit);
  return rows;
}

// Handles the mouse by looking its row up in the targets of the last draw. The wheel is dealt with
// before the lookup, so it scrolls over empty rows as well.
void AgentsModeController::rail_mouse(const tui::Mouse& mouse) {
  using Action = tui::Mouse::Action;
  if (mouse.action == Action::wheel_up || mouse.action == Action::wheel_down)
    return scroll_rail(mouse.action == Action::wheel_up ? -1 : 1);
  const auto hit = rail_hits_.find(mouse.y);
  if (mouse.action == Action::hover || mouse.action == Action::drag) {
    std::optional<std::string> over;
    if (hit != rail_hits_.end() && hit->second.kind == Hit::card) over = "rail:" + hit->second.agent_id;
    // A redraw is requested only when the hovered card changes, not for each movement within it.
    if (over != hover_) {
      hover_ = over;
      invalidate();
    }
    return;
  }
  if (mouse.action != Action::release) return;
  // Releasing the button ends a drag even where there is no target, so this comes before the check
  // of the hit.
  drag_.reset();
  if (hit == rail_hits_.end()) return;
  switch (hit->second.kind) {
    case Hit::card: {
      select(hit->second.agent_id);
      const auto found = std::find_if(last_agents_.begin(), last_agents_.end(), [&](const runtime::AgentPtr& agent) {
        return agent->id == hit->second.agent_id;
      });
      const int index = static_cast<int>(found - last_agents_.begin());
      const int page = rail_page_size(size().rows);
      if (index < rail_offset_) rail_offset_ = index;
      if (index >= rail_offset_ + page) rail_offset_ = index - page + 1;
      // In the narrow layout, picking an agent also leaves the list.
      if (narrow()) narrow_list_mode_ = false;
      break;
    }
    case Hit::above:
      return scroll_rail(-1);
    case Hit::below:
      return scroll_rail(1);
    case Hit::header:
      // The left edge of the header, columns up to 3, goes to the previous terminal; the rest of
      // it goes to the next.
      return cycle_terminal(mouse.x <= 3 ? -1 : 1);
  }
}

}  // namespace qorvane::ui::agents_view
