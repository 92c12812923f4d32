// The title row, the footer with its toasts and key hints, and the profile side panel.
#include <set>

#include "base/text.hpp"
#include "runtime/agents.hpp"
#include "runtime/terminals.hpp"
#include "ui/agents_view/controller.hpp"
#include "ui/agents_view/pane.hpp"

namespace qorvane::ui::agents_view {
namespace {

// Builds the styled rows above, below and beside the transcript from the selected agent's profile
// and the view's state, and turns mouse events on the title row into actions. Painting and
// clicking are tied together: title_lines records the column span of the buttons it finds in the
// row, and title_mouse looks the pointer up in those spans, so a frame must be drawn before a
// click can land. The left of the footer holds a notice while toast returns one, and key hints
// otherwise. The notice may be set by other threads, so it is copied under mutex_.
constexpr Seconds notice_lifetime = 6s;

std::string without_home(std::string text) { return replace_all(text, "home ", ""); }

}  // namespace

std::vector<Fragments> AgentsModeController::title_lines(int width) {
  // Old spans go first, so that the early return without an agent leaves no clickable remains of
  // the previous frame.
  title_hits_.clear();
  const runtime::AgentPtr agent = selected_id_.empty() ? nullptr : runtime::get_agent(selected_id_);
  if (!agent) return {fit({{" AGENTS", "class:pane.title"}}, width)};
  const Profile profile = profile_of(agent);
  Fragments left = {{" ", ""}, {profile.name, "class:title.name"}};
  if (!profile.title.empty()) {
    left.push_back({"  ·  ", "class:dim"});
    left.push_back({profile.title, "class:title.role"});
  }
  Fragments right;
  const Pane& state = pane(agent->id);
  if (state.raw) right.push_back({"RAW", "class:chip.raw"}), right.push_back({"  ", ""});
  if (state.target > 0)
    right.push_back({fmt::format("↑ {}", state.target), "class:muted"}), right.push_back({"  ", ""});
  std::vector<std::pair<std::string, std::string>> buttons;
  // Subagents get no buttons, which matches open_picker: it refuses the same role.
  if (runtime::guarded(agent->role) != runtime::AgentRole::subagent) {
    buttons.emplace_back("resume", "resume");
    // The cropped text is kept in the pair because the same string is both painted and searched
    // for below; cropping at one of the two places alone would lose the button's span.
    buttons.emplace_back("model", profile.model.empty() ? "default model" : crop(profile.model, 28));
  }
  for (const auto& [name, text] : buttons) {
    const bool hovered = hover_ == "title:" + name;
    std::string style = name == "model" ? "class:chip.model" : "class:chip.resume";
    // Availability has three states. An unset value does not equal false, so a model whose
    // availability is still unknown keeps its normal chip.
    if (name == "model" && profile.model_available == false) {
      style = hovered ? "class:chip.warn.hover" : "class:chip.warn";
    } else if (hovered) {
      style = "class:chip.hover";
    }
    right.push_back({" " + text + " ", style});
    right.push_back({"  ", ""});
  }
  right.push_back({without_home(profile.deployment), "class:muted"});
  Fragments row = spread(left, right, width);
  // Each button's label, found where it was painted.
  const std::string painted = plain(row);
  // Spans are measured in the finished row, since the padding that spread puts between left and
  // right is not known before. Positions are byte offsets and are turned into cells, as the mouse
  // reports columns. The search resumes behind the last label, so the second button cannot match
  // the first one's text. A label that did not survive the layout gets no span.
  size_t search = 0;
  for (const auto& [name, text] : buttons) {
    const size_t at = painted.find(text, search);
    if (at == std::string::npos) continue;
    const int from = cells(std::string_view(painted).substr(0, at));
    // The span is half open and covers the label without the blanks around it: a six-cell "resume"
    // that starts at column 50 answers to columns 50 to 55.
    title_hits_.push_back({from, from + cells(text), name});
    search = at + text.size();
  }
  return {fit(row, width)};
}

void AgentsModeController::title_mouse(const tui::Mouse& mouse) {
  std::optional<std::string> button;
  for (const ButtonZone& zone : title_hits_)
    if (mouse.x >= zone.from && mouse.x < zone.to) button = zone.name;
  using Action = tui::Mouse::Action;
  if (mouse.action == Action::hover) {
    const std::optional<std::string> over = button ? std::optional("title:" + *button) : std::nullopt;
    // A frame is asked for only when the pointer enters or leaves a button, not for each movement
    // within one.
    if (over != hover_) {
      hover_ = over;
      invalidate();
    }
    return;
  }
  if (mouse.action == Action::press || mouse.action == Action::release) drag_.reset();
  if (title_clicks_.clicked(mouse, button.value_or(""))) {
    hover_.reset();
    open_picker(*button);
  }
}

std::optional<Fragment> AgentsModeController::toast() const {
  // A waiting question hides the notice, so that the footer can show the y and n keys. This check
  // takes and releases approval_mutex_ before mutex_ is locked, so the two are not held together
  // here.
  if (pending_approval()) return std::nullopt;
  std::string text;
  TimePoint at;
  {
    const std::lock_guard lock(mutex_);
    text = notice_;
    at = notice_at_;
  }
  if (text.empty() || elapsed_since(at) > notice_lifetime) return std::nullopt;
  const std::string lower = to_lower(text);
  // A full queue is a failure; "Showing full tool output" is information.
  for (const char* start : {"copied", "sent", "started", "ready", "approved", "queued"})
    if (lower.starts_with(start)) return Fragment{text, "class:toast.ok"};
  if (contains_any(lower, {"fail", "could not", "cannot", "not authenticated", "denied", "unavailable", "not available",
                           "aborted", "is full"}))
    return Fragment{text, "class:toast.err"};
  return Fragment{text, "class:toast.info"};
}

Fragments AgentsModeController::key_row(const std::vector<std::pair<std::string, std::string>>& pairs,
                                        int width) const {
  Fragments out;
  int used = 0;
  for (size_t index = 0; index < pairs.size(); ++index) {
    const std::string lead = index == 0 ? " " : "  · ";
    // A hint costs its lead, the key, one blank and the label. For y/approve, n/deny and esc/back
    // that is 10, 10 and 12 cells, so a width of 25 shows the first two. The loop stops at the
    // first hint that does not fit, even if a later one would, which makes the order of the pairs
    // their priority.
    const int cost = cells(lead) + cells(pairs[index].first) + 1 + cells(pairs[index].second);
    if (used + cost > width) break;
    used += cost;
    out.push_back({lead, "class:dim"});
    out.push_back({pairs[index].first, "class:key"});
    out.push_back({" " + pairs[index].second, "class:muted"});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> AgentsModeController::hints() {
  // The first state that applies decides, from the most pressing down: a question outranks the
  // overlay, and that outranks the narrow layouts.
  if (pending_approval()) return {{"y", "approve"}, {"n", "deny"}, {"esc", "back"}};
  if (overlay_) return {{"alt+↑↓", "pick"}, {"tab", "close"}, {"esc", "back"}};
  if (narrow() && narrow_list_mode_) return {{"enter", "open"}, {"↑↓", "agent"}, {"esc", "back"}};
  if (narrow()) return {{"esc", "agent list"}};
  std::vector<std::pair<std::string, std::string>> pairs;
  // Escape is listed once, by what it does next: in front as "clear selection" while text is
  // selected, otherwise at the end as "back".
  if (normalized_selection()) pairs.emplace_back("esc", "clear selection");
  const runtime::AgentPtr agent = selected_id_.empty() ? nullptr : runtime::get_agent(selected_id_);
  pairs.emplace_back("enter", input_action(agent));
  pairs.emplace_back("@name", "route");
  pairs.emplace_back("alt+↑↓", "agent");
  if (runtime::get_all_terminals().size() > 1) pairs.emplace_back("alt+←→", "terminal");
  pairs.emplace_back("ctrl+o", expand_all_ ? "collapse" : "expand");
  if (!normalized_selection()) pairs.emplace_back("esc", "back");
  return pairs;
}

Fragments AgentsModeController::footer_line(int width) {
  Fragments right;
  // Without the rail the other agents' states are out of sight, so the footer counts those at
  // work. The selected agent is left out.
  if (rail_width() == 0) {
    int others = 0;
    for (const runtime::AgentPtr& agent : last_agents_)
      if (agent->id != selected_id_ && runtime::is_working(runtime::guarded(agent->status))) ++others;
    if (others > 0) right.push_back({fmt::format("● {} working  ", others), "class:running"});
  }
  std::string mode;
  best_effort("show the mode", [&] { mode = host_.mode_label ? host_.mode_label() : ""; });
  if (!mode.empty()) right.push_back({mode + " ", "class:muted"});
  Fragments left;
  if (const auto shown = toast()) {
    const char* icon = shown->style == "class:toast.ok" ? "✓" : shown->style == "class:toast.err" ? "✗" : "›";
    // The icon with its blanks takes three cells, and two more are kept free: at width 80 with 12
    // cells on the right, the text gets 63. The floor of 10 keeps the room positive on very narrow
    // screens, where the final fit trims the row.
    const int room = std::max(10, width - cells(right) - 5);
    left = {{fmt::format(" {} ", icon), shown->style}, {crop(shown->text, room), shown->style}};
  } else {
    left = key_row(hints(), std::max(10, width - cells(right) - 2));
  }
  return fit(spread(left, right, width), width);
}

std::vector<Fragments> AgentsModeController::panel_lines(int width, int height) {
  std::vector<Fragments> rows;
  const runtime::AgentPtr agent = selected_id_.empty() ? nullptr : runtime::get_agent(selected_id_);
  if (!agent) {
    rows.push_back({{"  No Agent selected", "class:muted"}});
  } else {
    const int inner = width - 3;
    const Profile profile = profile_of(agent);
    const auto wrapped = [&](const Fragments& text) {
      for (Fragments& row : wrap(text, inner, {{"  ", ""}}, {{"  ", ""}})) rows.push_back(std::move(row));
    };
    const auto section = [&](const char* name, bool first) {
      if (!first) rows.emplace_back();
      rows.push_back({{fmt::format("  {}", name), "class:pane.title"}});
    };
    rows.emplace_back();
    section("PROFILE", true);
    rows.push_back(
        {{"  " + crop(profile.name, inner - 2), "class:profile.name"}, {"  " + profile.role_label, "class:muted"}});
    wrapped({{"/agent " + profile.name, "class:muted"}});
    wrapped({{"/resume", "class:muted"}});
    if (!profile.title.empty()) wrapped({{profile.title, "class:profile.title"}});
    if (!profile.description.empty()) wrapped({{profile.description, "class:profile.text"}});
    if (!profile.tags.empty()) {
      Strings tags;
      for (size_t index = 0; index < std::min<size_t>(6, profile.tags.size()); ++index)
        tags.push_back("#" + profile.tags[index]);
      wrapped({{join(tags, " "), "class:message"}});
    }
    section("SETUP", false);
    Fragments model = {{"  model  " + or_default(profile.model, "backend default"), "class:profile.value"}};
    if (profile.model_available == false) model.push_back({" ⚠ not offered by backend", "class:error"});
    if (profile.model_available == true) model.push_back({" · available", "class:done"});
    // An unset availability is mentioned only while a check is running; otherwise the model stands
    // without a remark.
    if (!profile.model_available && profile.checking) model.push_back({" (checking…)", "class:muted"});
    rows.push_back(model);
    std::string deployment = without_home(profile.deployment);
    if (profile.deployed && profile.model_available == true) deployment += " · available";
    rows.push_back(fit({{(profile.deployed ? "  ● " : "  ○ ") + deployment,
                         profile.deployed ? "class:deploy.on" : "class:deploy.off"}},
                       inner));
    wrapped({{"tools  " + profile.tools, "class:profile.value"}});

    section("ACTIVITY", false);
    const std::string status = display_status(agent);
    rows.push_back(
        {{"  ", ""}, {"status  ", "class:profile.label"}, {status_glyph(status) + " " + status, status_style(status)}});
    const auto snapshot = runtime::ui_hub().agent_events(agent->id, 300);
    // One call can appear as several events, so calls with an id are counted by distinct id.
    // Without an id the start is ignored and the other events count: a start and finish of call
    // "a" plus a start and finish without id make two calls. The figure covers just the events in
    // the snapshot.
    std::set<std::string> call_ids;
    int unnamed_calls = 0;
    for (const runtime::UIEventPtr& event : snapshot.events) {
      if (!is_one_of(event->event_type, {"tool", "tool_started", "tool_finished"})) continue;
      if (!event->tool_call_id.empty()) {
        call_ids.insert(event->tool_call_id);
      } else if (event->event_type != "tool_started") {
        ++unnamed_calls;
      }
    }
    const size_t calls = call_ids.size() + static_cast<size_t>(unnamed_calls);
    int turns = 0;
    // Shell, slash and interactive input is stored with the user role too, but does not count as a
    // turn.
    for (const Json& message : runtime::guarded(agent->chat_history)->snapshot())
      if (message["role"].str() == "user" && !is_one_of(message["input_kind"].str(), {"shell", "slash", "interactive"}))
        ++turns;
    const std::vector<std::pair<std::string, std::string>> facts = {
        {"task", or_default(profile.task, "—")},
        {"turns", std::to_string(turns)},
        {"tools", fmt::format("{} call{}", calls, calls == 1 ? "" : "s")},
        {"tokens", format_tokens(runtime::guarded(agent->usage_tokens))},
    };
    for (const auto& [name, value] : facts) {
      for (Fragments& row :
           wrap({{value, "class:profile.value"}}, inner, {{"  ", ""}, {pad_cells(name, 8), "class:profile.label"}},
                {{std::string(10, ' '), ""}}))
        rows.push_back(std::move(row));
    }
  }
  std::vector<Fragments> out;
  // The result has exactly height rows of the given width: surplus rows are cut from the bottom,
  // so the activity section goes first, and missing ones are filled with blanks.
  for (size_t index = 0; index < rows.size() && static_cast<int>(index) < height; ++index)
    out.push_back(fit(rows[index], width));
  while (static_cast<int>(out.size()) < height) out.push_back(fit({}, width));
  return out;
}

}  // namespace qorvane::ui::agents_view
