/*
 * Draws a live area at the bottom of the console during a turn and decides whether other output is
 * written or waits. `start` installs the region, `frame` draws it from a copy of the state, and
 * `close` removes it and hands back untaken text. Output is offered to `defer`, which gathers it
 * in `held_` while typed lines show and the region is not paused; `flush` writes it once either
 * condition ends.
 */
#include "ui/turn_region.hpp"

#include "base/utf8.hpp"
#include "tui/fit.hpp"
#include "tui/widgets.hpp"

namespace qorvane::ui {
namespace {

constexpr const char* row_style = "muted";

/// The tree of typed lines: the newest that fit `capacity` rows.
Strings typed_rows(const Strings& entries, bool ends_in_draft, size_t capacity, int width) {
  Strings rows;
  // The notice takes a row itself, hence the + 1: ten entries in four rows hide 7 and show the
  // notice and the last 3.
  const size_t hidden = entries.size() > capacity ? entries.size() - capacity + 1 : 0;
  if (hidden > 0) rows.push_back(fmt::format("    ├─ … {} earlier append", hidden));
  for (size_t i = hidden; i < entries.size(); ++i) {
    const bool last = i + 1 == entries.size();
    const std::string prefix = fmt::format("    {}─ {} ", last ? "╰" : "├", last && ends_in_draft ? "draft" : "append");
    rows.push_back(prefix +
                   tui::crop_cells(collapse_spaces(entries[i]), width - cell_width(prefix), tui::Crop::middle));
  }
  return rows;
}

}  // namespace

std::shared_ptr<AppendInput> AppendInput::current() {
  return std::dynamic_pointer_cast<AppendInput>(tui::console().region());
}

bool AppendInput::start() {
  if (console_.region() || !console_.is_terminal()) return false;
  state_.lock()->paused = false;
  live_.set(std::make_shared<tui::Live>(console_, [this] { return frame(); }));
  // `shared_from_this` needs the object to be owned by a `shared_ptr` already.
  console_.set_region(shared_from_this());
  return true;
}

std::string AppendInput::close() {
  // From here `defer` refuses new chunks, and the `flush` below releases the held ones, after the
  // display has stopped.
  state_.lock()->paused = true;
  if (const auto live = live_.exchange(nullptr)) live->stop();
  console_.set_region(nullptr);
  State last = state_.exchange({});
  flush();
  // The draft comes last, as it was typed last; an empty one is dropped by the join.
  last.pending.push_back(last.draft);
  return join_present(last.pending, "\n");
}

void AppendInput::display(void (tui::Live::*action)()) {
  if (const auto live = live_.get()) std::invoke(action, *live);
}

void AppendInput::pause() {
  state_.lock()->paused = true;
  display(&tui::Live::pause);
  flush();
}

void AppendInput::resume() {
  state_.lock()->paused = false;
  display(&tui::Live::resume);
}

void AppendInput::set_draft(std::string text) {
  // The lock ends with this statement, as `flush` takes it again. Emptying the draft when nothing
  // was submitted lets the held output go.
  state_.lock()->draft = std::move(text);
  flush();
  display(&tui::Live::refresh);
}

bool AppendInput::submit(BlockingQueue<std::string>& queue, const std::string& text) {
  // Held across the push: a turn that takes the line at once waits in `consume` until it is in
  // `pending`. Otherwise it would not be found there, and `close` would return it as never taken.
  const auto state = state_.lock();
  if (!queue.push(text)) return false;
  state->pending.push_back(text);
  state->submitted.push_back(text);
  state->draft.clear();
  return true;
}

void AppendInput::consume(const Strings& lines) {
  const auto state = state_.lock();
  for (const auto& line : lines) {
    // Removes one entry for each line taken, so a line submitted twice must be taken twice.
    // `submitted` keeps it, so it stays on screen and output stays held.
    if (const auto taken = std::ranges::find(state->pending, line); taken != state->pending.end())
      state->pending.erase(taken);
  }
}

bool AppendInput::defer(const std::string& chunk) {
  const auto state = state_.lock();
  if (state->paused || !state->shows_typing()) return false;
  // Appended under the state's lock, so no `flush` can come between the test and the append and
  // leave the chunk behind.
  held_.lock()->append(chunk);
  return true;
}

void AppendInput::flush() {
  std::string held;
  if (const auto state = state_.lock(); state->paused || !state->shows_typing()) held = held_.exchange({});
  // Both locks are released by now, so the console may call back into this object while it writes.
  if (!held.empty()) console_.write(held);
}

ScopeExit AppendInput::show_status(std::function<tui::Block()> renderer) {
  auto earlier = std::exchange(state_.lock()->renderer, std::move(renderer));
  // Puts the earlier renderer back, so nested scopes must end in reverse order. The captured
  // pointer keeps the region alive until then.
  return ScopeExit([self = shared_from_this(), earlier] { self->state_.lock()->renderer = earlier; });
}

ScopeExit AppendInput::name_work(const std::string& label, TimePoint started) {
  const auto state = state_.lock();
  // Other labels leave this time alone, so the heading above typed lines does not restart when a
  // tool runs.
  if (is_one_of(label, {"Thinking…", "Writing…"})) state->thinking_since = started;
  const Work earlier = std::exchange(state->work, {label, started});
  return ScopeExit([self = shared_from_this(), earlier] { self->state_.lock()->work = earlier; });
}

tui::Text AppendInput::heading(std::string_view connector, const Work& work, int width) const {
  const Seconds elapsed = elapsed_since(work.started);
  const auto [model, mode] = options_.labels();
  const std::string lead = std::string(connector) + work.label;
  const std::string whole = tui::crop_cells(
      fmt::format("{} {:.1f}s · {} · {}", lead, elapsed.count(), or_default(model, "—"), mode), std::max(width - 3, 1));
  tui::Text text(whole);
  // On a narrow console the crop may cut into the lead, and `substr` would then start past the
  // end.
  if (options_.shimmer && whole.starts_with(lead)) {
    text = tui::Text(connector).add(options_.shimmer(work.label, elapsed)).add(whole.substr(lead.size()));
  }
  return tui::spinner(text.under(row_style), elapsed).no_wrap();
}

tui::Block AppendInput::frame() const {
  // A copy, so the renderer runs without the lock, and the draft added below does not reach the
  // real list.
  State state = state_.get();
  const int width = std::max(console_.width() - 1, 1);
  if (!state.shows_typing()) return state.renderer ? state.renderer() : heading("", state.work, width);

  const Work thinking{state.work.label == "Writing…" ? "Writing…" : "Thinking…", state.thinking_since};
  tui::Group rows({heading("─╮ ", thinking, width)});
  Strings& entries = state.submitted;
  if (!state.draft.empty()) entries.push_back(state.draft);
  // Clamped before the cast, as a negative height would become a huge capacity.
  const auto capacity = static_cast<size_t>(std::max(console_.height() - 2, 2));
  for (const auto& row : typed_rows(entries, !state.draft.empty(), capacity, width)) {
    rows.add(tui::Text(tui::crop_cells(row, width), row_style).no_wrap());
  }
  return rows;
}

}  // namespace qorvane::ui
