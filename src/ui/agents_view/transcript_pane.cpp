// The transcript pane: the focused agent's rows, scrolling, the scrollbar and pill, selection and copying.
#include <cmath>

#include "base/text.hpp"
#include "runtime/agents.hpp"
#include "runtime/terminals.hpp"
#include "tui/clipboard.hpp"
#include "tui/symbols.hpp"
#include "ui/agents_view/controller.hpp"
#include "ui/agents_view/pane.hpp"
#include "ui/mirror.hpp"

namespace qorvane::ui::agents_view {
namespace {

// transcript_rows asks the hub for at most this many events per pane. The fallback in
// history_blocks reads far fewer, 30 messages, and those it filters out count towards that limit.
constexpr size_t event_window = 1500;
constexpr size_t history_window = 30;

// Under the default rounding mode a tie goes to the even neighbour, so 2.5 gives 2 and 3.5 gives
// 4. The scroll offset and the scrollbar both use it.
int round_even(double value) { return static_cast<int>(std::nearbyint(value)); }

Blocks history_blocks(const runtime::AgentPtr& agent, const std::string& name) {
  Blocks blocks;
  const Json::Array messages = runtime::guarded(agent->chat_history)->tail(history_window);
  for (size_t index = 0; index < messages.size(); ++index) {
    const Json& message = messages[index];
    const std::string role = message["role"].str();
    const std::string content = message["content"].text();
    if ((role != "user" && role != "assistant") || trim_view(content).empty()) continue;
    // Commands typed by the user sit in the same history but are not conversation.
    if (is_one_of(message["input_kind"].str(), {"shell", "slash", "interactive"})) continue;
    blocks.push_back({.kind = role == "user" ? "user" : "assistant",
                      .key = fmt::format("h{}", index),
                      .title = name,
                      .body = content});
  }
  return blocks;
}

}  // namespace

// Counts below a thousand stay exact and larger ones keep one decimal: 999 gives "999", 1500 gives
// "1.5k" and 2,340,000 gives "2.3M".
std::string format_tokens(int64_t count) {
  if (count >= 1'000'000) return fmt::format("{:.1f}M", static_cast<double>(count) / 1e6);
  if (count >= 1'000) return fmt::format("{:.1f}k", static_cast<double>(count) / 1e3);
  return std::to_string(count);
}

// Creates the pane on first use. The pane lives behind a unique_ptr, so a reference to it survives
// later insertions into panes_.
AgentsModeController::Pane& AgentsModeController::pane(const std::string& agent_id) {
  auto& slot = panes_[agent_id];
  if (!slot) slot = std::make_unique<Pane>();
  return *slot;
}

// An empty key cannot match the one transcript_rows builds, which contains separators even for an
// empty transcript, so the next call rebuilds. The old rows stay in place until then, and the
// per-block cache is kept.
void AgentsModeController::clear_row_cache() {
  for (auto& [id, state] : panes_) state->cache_key.clear();
}

// A mirror is read for primary agents and no others; the main one is addressed by an empty id. A
// failed read counts as no lines, so the pane still draws.
Strings AgentsModeController::mirror_lines(const runtime::AgentPtr& agent) const {
  if (!agent || runtime::guarded(agent->role) != runtime::AgentRole::primary) return {};
  try {
    return mirror().read_lines(agent->id == runtime::primary_agent_id ? "" : agent->id);
  } catch (const std::exception&) {
    return {};
  }
}

// Gives the pane's rows without the live status, rebuilding them when the key changes. The result
// holds pointers into own_rows and the block cache, so neither it nor a Row taken from it may be
// kept across a rebuild for the same agent.
const RowRefs& AgentsModeController::transcript_rows(const runtime::AgentPtr& agent, int width) {
  Pane& state = pane(agent->id);
  const Strings raw = state.raw ? mirror_lines(agent) : Strings{};
  const auto snapshot = runtime::ui_hub().agent_events(agent->id, event_window);
  const bool busy = working(agent);
  // The profile card heads the transcript when the side panel does not already show it.
  const bool card = !panel_shows();
  const Profile profile = card ? profile_of(agent) : Profile{};
  const size_t history = runtime::guarded(agent->chat_history)->size();
  // Whatever changes the rows must be part of this key, or the pane goes on showing old ones. busy
  // belongs here because it decides how unfinished tools are drawn, and the history size because
  // the fallback blocks come from there.
  std::string key = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", snapshot.events.empty() ? 0 : snapshot.events.back()->seq,
                                snapshot.events.size(), history, width,
                                join(Strings(state.expanded.begin(), state.expanded.end()), ","), expand_all_, busy,
                                card ? profile.signature() : "");
  if (state.raw) key += fmt::format("|raw{}|{}", raw.size(), raw.empty() ? "" : raw.back());
  if (key == state.cache_key) return state.rows;

  Rows rows;
  const RowRefs* block_rows = nullptr;
  if (state.raw) {
    for (const std::string& line : raw) {
      // Mirror lines carry terminal escapes, so they are parsed into styled fragments before
      // wrapping; one long line can become several rows.
      const tui::Text parsed = tui::Text::from_ansi(line);
      for (Fragments& row : wrap_cells(parsed.fragments(), width)) rows.push_back(plain_row(std::move(row)));
    }
  } else {
    const std::string name = or_default(runtime::guarded(agent->name), agent->id);
    Blocks blocks = build_blocks(snapshot.events, name, agent->id);
    // History replaces missing event blocks and is not merged with them, so no message shows
    // twice.
    if (blocks.empty()) blocks = history_blocks(agent, name);
    // Once the agent is idle, no result is expected for a tool still marked running. Showing it as
    // an error also stops its bullet from blinking on.
    if (!busy) {
      for (Block& block : blocks)
        if (block.kind == "tool" && block.status == "running") block.status = "error";
    }
    if (card) {
      rows = profile_rows(profile, width);
      rows.push_back(Row{});
    }
    if (blocks.empty()) {
      rows.push_back(plain_row({{"  No conversation yet", "class:empty.title"}}));
      const std::string invite = fmt::format(
          "  Send {} a message below to give it a task. Its replies, tool calls and results appear here.", name);
      for (Fragments& row : wrap({{invite, "class:muted"}}, width, {}, {{"  ", ""}}))
        rows.push_back(plain_row(std::move(row)));
    } else {
      block_rows = &state.blocks.render(blocks, width, state.expanded, expand_all_);
    }
  }
  state.cache_key = std::move(key);
  // The pointers below are taken from own_rows, so it must hold its final contents first. From
  // here until state.rows is cleared, the old pointers there must not be read.
  state.own_rows = std::move(rows);
  state.rows.clear();
  for (const Row& row : state.own_rows) state.rows.push_back(&row);
  // The card comes first and the blocks after it. Just the pointers are copied; the block cache
  // still owns these rows.
  if (block_rows) state.rows.insert(state.rows.end(), block_rows->begin(), block_rows->end());
  return state.rows;
}

// An empty result means there is no agent or it is not working, and live_status_row relies on that
// to leave out the whole row.
Fragments AgentsModeController::status_fragments(const runtime::AgentPtr& agent, int width, bool context) {
  if (!agent || !working(agent)) return {};
  const Seconds elapsed = working_elapsed(agent);
  Fragments out = {{std::string(tui::symbols::spinner_frame(elapsed)) + " ", "class:spinner"}};
  append(out, shimmer_fragments(work_verb(agent), elapsed));
  out.push_back({fmt::format(" {:.1f}s", elapsed.count()), "class:muted"});
  if (context && width >= 64) {
    std::string model = runtime::resolve_agent_model(agent).model;
    if (model.empty() && host_.live_model) model = host_.live_model();
    // Keeps what follows the last slash, so "a/b/c" shows as "c". A name that ends in a slash
    // becomes empty and is left out below.
    if (const size_t slash = model.rfind('/'); slash != std::string::npos) model = model.substr(slash + 1);
    if (!model.empty()) out.push_back({" · " + model, "class:muted"});
  }
  return out;
}

std::optional<Row> AgentsModeController::live_status_row(const runtime::AgentPtr& agent, int width) {
  Fragments status = status_fragments(agent, width, true);
  if (status.empty()) return std::nullopt;
  // The token count needs 48 columns while the model name needs 64, so a narrowing pane loses the
  // model first.
  if (const int64_t tokens = runtime::guarded(agent->usage_tokens); tokens > 0 && width >= 48)
    status.push_back({fmt::format(" · {} tokens", format_tokens(tokens)), "class:muted"});
  Row row = plain_row(std::move(status));
  row.anim = "status";
  return row;
}

// Works on a copy, so cached rows stay unchanged from frame to frame. The phase comes from the
// clock and not from stored state, so all running tools blink together. A "status" row passes
// through as it is, since its shimmer was computed when it was built.
Fragments AgentsModeController::animate_row(const Row& row) const {
  const double now = Clock::now().time_since_epoch().count();
  Fragments out = row.fragments;
  if (row.anim == "tool" && !out.empty()) {
    // At now = 1.4 the quotient is 3.1, cut to 3, which is odd, so the bullet is dim; at 1.0 it is
    // 2 and bright.
    const bool dim = static_cast<int64_t>(now / 0.45) % 2 == 1;
    out.front().style = dim ? "class:tool.row class:tool.running.dim" : "class:tool.row class:tool.running";
  } else if (row.anim == "cursor" && static_cast<int64_t>(now / 0.5) % 2 == 0) {
    out.push_back({"▍", "class:cursor"});
  }
  return out;
}

// Returns exactly height rows, each fitted to the width; a negative height gives none.
std::vector<Fragments> AgentsModeController::empty_lines(int width, int height) const {
  std::vector<Fragments> rows(static_cast<size_t>(std::max(height, 0)), fit({}, width));
  const std::vector<Fragments> message = {
      {{"No Agents in this terminal", "class:empty.title"}},
      {},
      {{"Hire one with ", "class:muted"},
       {"/hire <name>", "class:key"},
       {", or press ", "class:muted"},
       {"Esc", "class:key"},
       {" to leave.", "class:muted"}},
  };
  // For height 24 the message takes rows 10 to 12. For height 2 it starts at row 0 and its last
  // line is dropped.
  const int top = std::max(0, height / 2 - 2);
  for (size_t index = 0; index < message.size(); ++index) {
    const int y = top + static_cast<int>(index);
    if (y >= height) break;
    const size_t pad = static_cast<size_t>(std::max(0, (width - cells(message[index])) / 2));
    Fragments row = {{std::string(pad, ' '), ""}};
    append(row, message[index]);
    rows[static_cast<size_t>(y)] = fit(row, width);
  }
  return rows;
}

// Draws one frame: fetch rows, settle the scroll position, record the viewport, then paint. target
// and drawn count rows up from the bottom, so 0 is the newest row; target is where the scroll is
// heading and drawn is where it is now.
std::vector<Fragments> AgentsModeController::transcript_lines(int width, int height) {
  const runtime::AgentPtr agent = selected_id_.empty() ? nullptr : runtime::get_agent(selected_id_);
  if (!agent) {
    // With no agent id in the viewport, clicks and scrollbar drags are ignored.
    viewport_ = {.width = width, .height = height};
    return empty_lines(width, height);
  }
  Pane& state = pane(agent->id);
  // Three columns are set aside: a blank on either side and one for the scrollbar. A width of 80
  // leaves 77, whether or not the bar shows, so its appearance does not re-wrap the text.
  const int content = std::max(10, width - 3);
  const RowRefs& rows = transcript_rows(agent, content);
  const std::optional<Row> live = live_status_row(agent, content);
  // The status tail adds or removes two rows, which must not be announced as new lines.
  if (live.has_value() != state.status_tail) state.relayout = true;
  state.status_tail = live.has_value();
  // The live row comes under a blank one, and is never cached: it changes every frame.
  Rows tail;
  if (live) tail = {Row{}, *live};
  const auto row_at = [&](int index) -> const Row& {
    const auto base = static_cast<int>(rows.size());
    return index < base ? *rows[static_cast<size_t>(index)] : tail[static_cast<size_t>(index - base)];
  };
  const int total = static_cast<int>(rows.size() + tail.size());
  const int largest = std::max(0, total - height);
  // A reader who has scrolled up keeps the same rows in view. With 100 rows, height 20 and offset
  // 10, rows 70 to 89 show; five more rows make the offset 15, and 105 - 15 still ends at 90.
  if (state.last_total && *state.last_total != total && !state.follow) {
    const int grown = total - *state.last_total;
    state.target = std::max(0, state.target + grown);
    state.drawn = std::max(0.0, state.drawn + grown);
    if (grown > 0 && !state.relayout) state.unseen += grown;
  }
  state.relayout = false;
  state.last_total = total;
  // A taller window or folded blocks can leave the offset past the oldest row.
  state.target = std::clamp(state.target, 0, largest);
  state.drawn = std::clamp(state.drawn, 0.0, static_cast<double>(largest));
  // Back at the bottom, by whatever route, the pane follows new output again and the pill has
  // nothing to report.
  if (state.target == 0 && state.drawn < 0.5) {
    state.follow = true;
    state.unseen = 0;
  }
  const int offset = round_even(state.drawn);
  const int end = total - offset;
  const int start = std::max(0, end - height);
  // Events count as read while the pane follows the bottom. The max keeps the mark from moving
  // backwards.
  if (state.follow) {
    const auto newest = runtime::ui_hub().agent_events(agent->id, 1);
    if (!newest.events.empty()) state.read_seq = std::max(state.read_seq, newest.events.back()->seq);
  }
  // Mouse handling, paging and copying work from this record of the last frame, so it has to match
  // the rows painted below.
  viewport_ = {agent->id, start, end - start, total, content, width, height};

  const auto selected = normalized_selection();
  const bool bar = total > height;
  const int inner = bar ? width - 1 : width;
  std::vector<Fragments> out;
  for (int index = start; index < end; ++index) {
    const Row& row = row_at(index);
    Fragments fragments = animate_row(row);
    if (hover_ && *hover_ == "block:" + row.block && !row.toggle.empty())
      fragments = styled(fragments, "class:row.hover");
    // Padding to the full content width comes before the selection, so the highlight also covers
    // the blank cells after short text.
    fragments = fit(fragments, content, row.fill);
    if (selected && selection_->agent_id == agent->id && index >= selected->first.first &&
        index <= selected->second.first) {
      const int from = index == selected->first.first ? selected->first.second : 0;
      // The selection includes its last cell while the range excludes its end, hence the + 1. From
      // row 5 column 3 to row 6 column 7, row 5 is lit from 3 to the edge and row 6 from 0 up to
      // 8.
      const int to = index == selected->second.first ? selected->second.second + 1 : content;
      fragments = highlight(fragments, from, to, "class:selection");
    }
    Fragments line = {{" ", ""}};
    append(line, fragments);
    line.push_back({" ", ""});
    out.push_back(fit(line, inner));
  }
  while (static_cast<int>(out.size()) < height) out.push_back(fit({}, inner));
  if (bar) paint_scrollbar(out, total, start);
  paint_pill(out, width, state);
  return out;
}

// Expects more rows than fit, and lines one column short of the pane, which it completes. With
// height 20 and 100 rows the thumb is 4 cells and can travel 16; start 40 of at most 80 puts its
// top at 8.
void AgentsModeController::paint_scrollbar(std::vector<Fragments>& rows, int total, int start) const {
  const int height = static_cast<int>(rows.size());
  const int thumb = std::max(1, round_even(static_cast<double>(height) * height / total));
  const int travel = height - thumb;
  const int top = round_even(static_cast<double>(travel) * start / std::max(1, total - height));
  const bool active = drag_ == "bar" || hover_ == "bar";
  for (int y = 0; y < height; ++y) {
    const bool on_thumb = y >= top && y < top + thumb;
    rows[static_cast<size_t>(y)].push_back(
        on_thumb ? Fragment{"┃", active ? "class:scrollbar.thumb.active" : "class:scrollbar.thumb"}
                 : Fragment{"│", "class:scrollbar.track"});
  }
}

// Offers a way back to the bottom while the pane is not following, with the count of rows added
// since.
void AgentsModeController::paint_pill(std::vector<Fragments>& rows, int width, const Pane& state) {
  // Cleared before the early returns, so a pill that is not drawn cannot be clicked.
  pill_.reset();
  const int height = static_cast<int>(rows.size());
  if (state.follow || height < 2) return;
  const std::string label = state.unseen == 1  ? " ↓ 1 new line "
                            : state.unseen > 0 ? fmt::format(" ↓ {} new lines ", state.unseen)
                                               : " ↓ latest ";
  const int label_width = cells(label);
  if (label_width + 4 >= width) return;
  // For a 10-cell label in 80 columns, x is 67 and the pill covers 67 to 76. The last three
  // columns, scrollbar included, keep what was painted there.
  const int x = width - label_width - 3;
  Fragments& last = rows.back();
  Fragments painted = slice(last, 0, x);
  painted.push_back({label, "class:pill"});
  append(painted, slice(last, x + label_width, width));
  last = merged(std::move(painted));
  pill_ = std::tuple{height - 1, x, x + label_width};
}

// A positive delta moves towards older rows. Without smooth the view jumps; otherwise
// step_scroll_animation brings drawn to the target.
void AgentsModeController::scroll(int delta, bool smooth) {
  if (selected_id_.empty()) return;
  Pane& state = pane(selected_id_);
  int target = std::max(0, state.target + delta);
  // Before the first frame the total is unknown, and transcript_lines does the clamping.
  if (state.last_total) target = std::min(target, std::max(0, *state.last_total - viewport_.height));
  state.target = target;
  if (!smooth) state.drawn = target;
  state.follow = target == 0;
  if (target == 0) state.unseen = 0;
  invalidate();
}

// Two rows less than a screen, so that paging leaves some context: height 20 moves by 18.
int AgentsModeController::page_size() const { return std::max(1, viewport_.height - 2); }

// Moves every pane one step closer to its target and tells whether another frame is needed. A gap
// of 10 shrinks to 6.5, then 4.2, then 2.7.
bool AgentsModeController::step_scroll_animation() {
  bool moved = false;
  for (auto& [id, state] : panes_) {
    const double gap = state->target - state->drawn;
    if (std::abs(gap) < 0.5) {
      // The final snap counts as movement too, so the resting position gets drawn.
      if (state->drawn != state->target) moved = true;
      state->drawn = state->target;
    } else {
      const double step = gap * 0.35;
      // At least one whole row per step, since 35% of a small gap would crawl without visible
      // change.
      state->drawn += std::abs(step) < 1 ? (gap > 0 ? 1 : -1) : step;
      moved = true;
    }
  }
  return moved;
}

// drawn is left alone, so the view glides down instead of jumping.
void AgentsModeController::follow_latest() {
  if (selected_id_.empty()) return;
  Pane& state = pane(selected_id_);
  state.target = 0;
  state.follow = true;
  state.unseen = 0;
  invalidate();
}

void AgentsModeController::scroll_to_bar(int y) {
  if (viewport_.agent_id.empty() || viewport_.total <= viewport_.height) return;
  // The fraction runs from the top and the offset from the bottom, hence 1 - fraction below. With
  // height 21 and 121 rows, y = 5 gives 0.25 and an offset of 75.
  const double fraction = std::clamp(static_cast<double>(y) / std::max(1, viewport_.height - 1), 0.0, 1.0);
  const int offset = round_even((viewport_.total - viewport_.height) * (1 - fraction));
  Pane& state = pane(viewport_.agent_id);
  state.target = offset;
  // Both values are set, so the view stays under the pointer with no easing.
  state.drawn = offset;
  state.follow = offset == 0;
  invalidate();
}

void AgentsModeController::toggle_block(const std::string& agent_id, const std::string& key) {
  Pane& state = pane(agent_id);
  // With following off, the next frame adds the block's growth to the offset, so the clicked row
  // stays put and the block opens downwards. relayout keeps those rows out of the unseen count.
  state.follow = false;
  state.relayout = true;
  if (!state.expanded.erase(key)) state.expanded.insert(key);
  invalidate();
}

// Orders the two ends by row, then column, so dragging upwards works: anchor (9, 4) and head (7,
// 12) give (7, 12) to (9, 4). Equal ends are a plain click and select nothing.
std::optional<std::pair<std::pair<int, int>, std::pair<int, int>>> AgentsModeController::normalized_selection() const {
  if (!selection_ || selection_->anchor == selection_->head) return std::nullopt;
  return std::minmax(selection_->anchor, selection_->head);
}

std::string AgentsModeController::selected_text() {
  const auto range = normalized_selection();
  if (!range || viewport_.agent_id != selection_->agent_id) return {};
  const runtime::AgentPtr agent = runtime::get_agent(viewport_.agent_id);
  if (!agent) return {};
  // Uses the width of the last frame, so that row numbers mean the same rows as on screen. The
  // live status rows are not in this list, and the loop's bound leaves them out of the copy.
  const RowRefs& rows = transcript_rows(agent, viewport_.content_width);
  Strings lines;
  for (int index = range->first.first; index <= range->second.first && index < static_cast<int>(rows.size()); ++index) {
    const std::string& text = rows[static_cast<size_t>(index)]->text;
    const int from = index == range->first.first ? range->first.second : 0;
    const int to = index == range->second.first ? range->second.second + 1 : cells(text);
    // Columns are terminal cells, not bytes, so wide characters are cut where they appear on
    // screen.
    lines.push_back(trim_right(slice_cells(text, from, to)));
  }
  return trim(join(lines, "\n"), "\n");
}

// Writes a terminal control sequence through the running app. True means that it was handed over,
// not that the terminal accepted it.
bool AgentsModeController::copy_to_clipboard(const std::string& text) {
  if (text.empty() || !app_->running()) return false;
  try {
    app_->control(tui::clipboard_sequence(text));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void AgentsModeController::transcript_mouse(const tui::Mouse& mouse) {
  using Action = tui::Mouse::Action;
  if (mouse.action == Action::wheel_up) return scroll(3);
  if (mouse.action == Action::wheel_down) return scroll(-3);
  if (viewport_.agent_id.empty()) return;
  const bool on_bar = mouse.x >= viewport_.width - 1 && viewport_.total > viewport_.height;
  // Clamping lets a drag beyond the pane keep selecting at its edge. The column loses one for the
  // blank at the left.
  const int row = viewport_.start + std::clamp(mouse.y, 0, viewport_.height - 1);
  const int column = std::clamp(mouse.x - 1, 0, viewport_.content_width - 1);
  const auto on_pill = [&] {
    return pill_ && std::get<0>(*pill_) == mouse.y && mouse.x >= std::get<1>(*pill_) && mouse.x < std::get<2>(*pill_);
  };
  const runtime::AgentPtr agent = runtime::get_agent(viewport_.agent_id);
  const auto row_toggle = [&]() -> std::string {
    if (!agent) return {};
    const RowRefs& rows = transcript_rows(agent, viewport_.content_width);
    // The live status rows lie past the end of this list and have nothing to toggle.
    return row < static_cast<int>(rows.size()) ? rows[static_cast<size_t>(row)]->toggle : "";
  };
  if (mouse.action == Action::press) {
    if (on_pill()) {
      // The press just notes the pill; the jump happens on release.
      drag_ = "pill";
    } else if (on_bar) {
      drag_ = "bar";
      scroll_to_bar(mouse.y);
    } else {
      drag_ = "select";
      selection_ = Selection{viewport_.agent_id, {row, column}, {row, column}};
      invalidate();
    }
  } else if (mouse.action == Action::drag && drag_) {
    if (*drag_ == "bar") {
      scroll_to_bar(mouse.y);
    } else if (*drag_ == "select" && selection_) {
      selection_->head = {row, column};
      // At the top or bottom edge the selection pulls the view along, one row per drag event and
      // without easing, so the next event maps to rows as drawn.
      if (mouse.y <= 0) scroll(1, false);
      if (mouse.y >= viewport_.height - 1) scroll(-1, false);
      invalidate();
    }
  } else if (mouse.action == Action::hover || mouse.action == Action::drag) {
    std::optional<std::string> over;
    if (on_bar) {
      over = "bar";
    } else if (const std::string toggle = row_toggle(); !toggle.empty()) {
      over = "block:" + toggle;
    }
    // Pointer moves are frequent, so a redraw is requested when the target changes and not for
    // each move.
    if (over != hover_) {
      hover_ = over;
      invalidate();
    }
  } else if (mouse.action == Action::release) {
    // Taking and clearing the drag in one step ends it on every path below. A release without a
    // press leaves was empty and matches neither case.
    const std::optional<std::string> was = std::exchange(drag_, std::nullopt);
    if (was == "pill") {
      follow_latest();
    } else if (was == "select") {
      if (const std::string text = selected_text(); !text.empty()) {
        if (copy_to_clipboard(text)) {
          // The text has no newline at its end, so "a\nb" has one newline and counts as 2 lines.
          const size_t lines = std::count(text.begin(), text.end(), '\n') + 1;
          set_notice(fmt::format("Copied {} characters", char_count(text)) +
                     (lines > 1 ? fmt::format(" ({} lines)", lines) : ""));
        }
      } else if (selection_ && selection_->anchor == std::pair{row, column}) {
        // Released where it was pressed, this was a click: drop the empty selection and fold or
        // unfold the block under the pointer.
        selection_.reset();
        if (const std::string toggle = row_toggle(); !toggle.empty()) toggle_block(viewport_.agent_id, toggle);
      }
    }
    invalidate();
  }
}

}  // namespace qorvane::ui::agents_view
