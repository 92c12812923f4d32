/*
 * Lets a person pick a row, tick several, or run an action on one, in a list that can be filtered.
 * A key passes `screen_key` first, which swallows it, holds it for a moment or lets it through to
 * the bindings. Those move the highlight, change the ticks, or end the dialog through `finish`,
 * which stores the result and exits the application. `highlighted_`, `visible_` and the ticks all
 * hold indices into `items_`, not places on the screen, so they stay meaningful while the filter
 * changes.
 */
#include "ui/dialog.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "tui/fit.hpp"
#include "tui/line.hpp"
#include "tui/markup.hpp"
#include "ui/marquee.hpp"

namespace qorvane::ui {
namespace {

using tui::Canvas;
using tui::Text;

/// A key meant for whatever was on the screen before must not answer the dialog.
constexpr Seconds grace_period = 250ms;
// The width of " › " and of the three blanks that `draw_row` puts before a row; the three must
// change together.
constexpr int marker_cells = 3;
constexpr int countdown_cells = 12;

std::string built_hint(const DialogOptions& options) {
  Strings actions;
  for (const auto& [key, action] : options.action_keys) actions.push_back(key + "=" + action);
  return join_present({join(actions, "  "), options.search ? "Type to filter" : "", options.multi ? "Space toggle" : "",
                       options.multi ? "Enter confirm" : "Enter select", "Esc cancel"},
                      "  ·  ");
}

// With 10s in total and 4s elapsed, 6s remain: 12 * 6 / 10 gives 7 filled cells, 5 light ones and
// "6s". Adding 0.999 rounds a started second up, so 0.4s left still reads "1s". A total of zero
// fills nothing, which avoids the division.
std::string countdown(Seconds total, Seconds elapsed) {
  const double remaining = std::max((total - elapsed).count(), 0.0);
  const int filled = total > 0s ? static_cast<int>(countdown_cells * remaining / total.count()) : 0;
  return fmt::format("{}{} {}s", repeat("▓", filled), repeat("░", countdown_cells - filled),
                     static_cast<int64_t>(remaining + 0.999));
}

}  // namespace

Dialog::Dialog(std::vector<Choice> items, DialogOptions options)
    : options_(std::move(options)),
      highlighted_(options_.selected_index),
      app_({.full_screen = options_.full_screen,
            .mouse = options_.full_screen ? tui::MouseMode::buttons : tui::MouseMode::off},
           [this](const Canvas& canvas) { draw(canvas); }) {
  set_items(std::move(items));
  filter_.on_change = [this] { apply_filter(); };
  bind_keys();
  // The callback changes nothing: the countdown and the marquee depend on elapsed time alone, so
  // they need frames when no key arrives.
  app_.every(options_.refresh_interval, [] {});
  if (options_.auto_confirm) {
    app_.after(*options_.auto_confirm, [this] {
      if (items_.empty()) return;
      // The index counts in `items_` and is cut to the last row: 5 in a list of three picks 2. The
      // empty list has to be ruled out first, as `size() - 1` would wrap around. Choosing directly
      // also bypasses the grace period, which concerns keys and clicks.
      highlight(std::min(options_.auto_confirm_index.value_or(options_.selected_index), items_.size() - 1));
      choose_highlighted();
    });
  }
}

void Dialog::set_items(std::vector<Choice> items) {
  items_ = std::move(items);
  filter_texts_.clear();
  for (const Choice& item : items_) filter_texts_.push_back(to_lower(tui::strip_markup(item.label)));
  // Ticks beyond the new list go, so that a confirmed selection holds no index out of range.
  std::erase_if(options_.checked, [this](size_t index) { return index >= items_.size(); });
  // Restarted even where the index stays the same, since another label may now stand there.
  highlighted_since_ = Clock::now();
  apply_filter();
}

// Fills `visible_` in ascending order, which the binary searches here and in `position` rely on. A
// highlighted row that is filtered out gives way to the last match if it lay beyond it, else to
// the first: with {2, 5, 9} visible, 12 becomes 9 and 6 becomes 2. Without a match the highlight
// is a mere 0, so whoever acts on it checks `visible_` first.
void Dialog::apply_filter() {
  const std::string pattern = to_lower(trim(filter_.text()));
  visible_.clear();
  for (size_t i = 0; i < items_.size(); ++i) {
    if (tui::fuzzy_match(filter_texts_[i], pattern)) visible_.push_back(i);
  }
  if (visible_.empty()) {
    highlight(0);
  } else if (!std::ranges::binary_search(visible_, highlighted_)) {
    highlight(highlighted_ > visible_.back() ? visible_.back() : visible_.front());
  }
}

void Dialog::highlight(size_t index) {
  if (std::exchange(highlighted_, index) != index) highlighted_since_ = Clock::now();
}

int Dialog::position() const {
  return static_cast<int>(std::ranges::lower_bound(visible_, highlighted_) - visible_.begin());
}

void Dialog::move(int delta) {
  // The sum is taken in 64 bits because Home and End pass the extremes of an int: from position 3
  // of 10, End gives 2147483650, which is then clamped to 9.
  if (!visible_.empty())
    highlight(visible_[std::clamp<int64_t>(int64_t{position()} + delta, 0, std::ssize(visible_) - 1)]);
}

bool Dialog::in_grace_period() const { return elapsed_since(opened_) < grace_period; }

/// A key that types something chooses only when it stands alone; one within typing is text, and stays the person's.
bool Dialog::screen_key(const tui::Key& key) {
  using Kind = tui::DeliberateKeys::Kind;
  const TimePoint now = app_.read_at();
  if (options_.search) {
    // Typing is what a filter field is for, and it keeps what was typed there; but an Enter on the heels of typing,
    // or of any key, chooses nothing.
    const auto verdict = deliberate_.press(key, now);
    if (!key.text.empty()) {
      // The filter field receives this text, so it is taken out here; otherwise `take_typed` would
      // return it a second time.
      deliberate_.take_text();
      return false;
    }
    // Only an Enter that counts as typing is swallowed; arrows and Escape pass at once.
    return key.name == "enter" && verdict.kind == Kind::text;
  }
  const auto verdict = deliberate_.press(key, now);
  // A tick answers nothing: it acts at once, and counts as typing.
  if (options_.multi && key.name == "space" && verdict.kind == Kind::held) {
    deliberate_.release();
    return false;
  }
  switch (verdict.kind) {
    case Kind::held:
      // The row is remembered now, because the highlight may move before the timer or the next key
      // settles what the held key meant.
      held_on_ = highlighted_;
      app_.after(tui::DeliberateKeys::gap, [this] { settle_held_key(); });
      return true;
    case Kind::answer:
      // The held key takes effect; an Enter that follows it is still an Enter where the dialog stays open (a tick,
      // then the list saved).
      act_held(*verdict.key);
      // True once the held key has ended the dialog, which keeps the new key from acting on a
      // finished one.
      return app_.done();
    case Kind::text:
      return true;
    case Kind::other:
      return false;
  }
  return false;
}

std::string Dialog::take_typed() {
  std::string typed = deliberate_.take_text();
  // A filter's text is left over only if nothing was chosen. The action is tested as well, since
  // an action key on an empty list ends the dialog with an action but no row.
  if (options_.search && !result_ && result_.action.empty()) typed += filter_.text();
  return typed;
}

void Dialog::settle_held_key() {
  // The timer may fire after another key has already decided the matter; then there is nothing
  // left to settle.
  if (const auto key = deliberate_.settle()) act_held(*key);
}

void Dialog::act_held(const tui::Key& key) {
  // An arrow or the wheel moved the highlight between the key and its action.
  if (std::exchange(held_on_, std::nullopt) != highlighted_) return deliberate_.keep(key.text);
  // Going through the interceptor again would hold the key once more instead of acting.
  app_.keys().dispatch_past_interceptor(key);
}

// A later binding wins, so the order matters: action keys may replace the navigation, letters may
// replace action keys, and the ways out come last so that neither can take them. With a filter,
// "q" has to remain a letter to type.
void Dialog::bind_keys() {
  tui::KeyBindings& keys = app_.keys();
  keys.intercept([this](const tui::Key& key) { return screen_key(key); });
  if (options_.search) keys.bind_other([this](const tui::Key& key) { filter_.handle(key); });
  keys.bind("up", [this] { move(-1); });
  keys.bind("down", [this] { move(1); });
  keys.bind("home", [this] { move(INT32_MIN); });
  keys.bind("end", [this] { move(INT32_MAX); });
  if (options_.multi) keys.bind("space", [this] { toggle(); });
  keys.bind("enter", [this] { confirm(); });
  for (const auto& [key, action] : options_.action_keys) keys.bind(key, [this, action] { run_action(action); });
  if (options_.letter_shortcuts && !options_.multi) bind_letters();
  keys.bind_each({"escape", "ctrl+c"}, [this] { finish({}); });
  if (!options_.search) keys.bind("q", [this] { finish({}); });
}

void Dialog::bind_letters() {
  // Backwards, so that the first row with a letter is bound last and wins.
  for (size_t index = items_.size(); index-- > 0;) {
    const std::string letter = first_chars(trim(items_[index].label), 1);
    if (letter.empty()) continue;
    app_.keys().bind_each({to_lower(letter), to_upper(letter)}, [this, index] {
      // Checked here as well, because a letter finishes directly and does not pass through
      // `confirm`.
      if (in_grace_period()) return;
      highlight(index);
      finish({.index = index});
    });
  }
}

void Dialog::toggle() {
  // `erase` returns 0 when the row was not ticked, and only then is it inserted, so one call flips
  // the tick.
  if (!visible_.empty() && options_.checked.erase(highlighted_) == 0) options_.checked.insert(highlighted_);
}

void Dialog::confirm() {
  if (in_grace_period()) return;
  if (!visible_.empty()) {
    choose_highlighted();
  } else if (!options_.on_action) {
    // An empty list ends the dialog with nothing chosen, but it stays open where `on_action` is
    // set.
    finish({});
  }
}

void Dialog::choose_highlighted() {
  // A multiple choice reports the highlighted row beside the ticked ones, which come in ascending
  // order from the set.
  Selection selection{.index = highlighted_};
  if (options_.multi) {
    selection.checked.assign(options_.checked.begin(), options_.checked.end());
  } else if (!options_.action_keys.empty()) {
    selection.action = options_.enter_action;
  }
  finish(std::move(selection));
}

void Dialog::run_action(const std::string& action) {
  if (in_grace_period()) return;
  if (visible_.empty()) {
    if (!options_.on_action) finish({.action = action});
    return;
  }
  auto update = options_.on_action ? options_.on_action(action, highlighted_) : std::nullopt;
  // No update from `on_action`, or no such callback, means that the action is the dialog's answer.
  // An update keeps the dialog open with new rows.
  if (!update) return finish({.index = highlighted_, .action = action});
  // Set before `set_items`, whose filter pass moves an index that is out of range or hidden to a
  // visible row.
  highlighted_ = update->selected_index.value_or(highlighted_);
  options_.hint = update->hint.value_or(options_.hint);
  set_items(std::move(update->items));
}

void Dialog::finish(Selection selection) {
  result_ = std::move(selection);
  app_.exit();
}

void Dialog::on_mouse(const Canvas& area, std::string target, std::function<void()> on_click) {
  area.on_mouse([this, target = std::move(target), on_click = std::move(on_click)](const tui::Mouse& mouse) {
    using enum tui::Mouse::Action;
    if (mouse.action == wheel_up || mouse.action == wheel_down) move(mouse.action == wheel_up ? -1 : 1);
    if (clicks_.clicked(mouse, target)) on_click();
  });
}

void Dialog::draw(const Canvas& canvas) {
  // The whole canvas takes the wheel; a click on it does nothing.
  on_mouse(canvas, "dialog", [] {});
  int y = 0;
  if (options_.search) {
    canvas.put({0, y++}, "  Filter", "bold muted");
    filter_.draw(canvas.row(y++).filled("foreground surface"), Text("  "), true);
  }
  if (!options_.title.empty()) y = canvas.write(y, Text::from_markup(options_.title, "bold foreground"));
  y = draw_page(canvas, y);
  // The frame that an inline dialog leaves behind shows the answer; its keys no longer apply.
  if (app_.done()) return;
  y = canvas.write(y + 1, footer(), true);
  if (!deliberate_.text().empty()) {
    canvas.write(y, Text("  Typed, kept for the prompt: ", "muted").add(tui::sanitize(deliberate_.text())), true);
  }
}

int Dialog::draw_page(const Canvas& canvas, int y) {
  if (visible_.empty()) return canvas.write(y, Text("  No matches", "muted"));
  const int count = static_cast<int>(visible_.size());
  // Lines kept free for what surrounds the rows. With a title and a filter that is 9, so a canvas
  // of 30 lines shows 21 rows. For 50 rows and position 20, `first` is 10 and `last` 31, leaving
  // 10 hidden above and 19 below. Near the end `first` stops at 29, and a short list starts at 0.
  const int reserve = 3 + (options_.title.empty() ? 0 : 3) + (options_.search ? 3 : 0);
  const int height = std::max(4, canvas.height() - reserve);
  const int first = std::max(0, std::min(position() - height / 2, count - height));
  const int last = std::min(first + height, count);

  const auto more_line = [&](std::string_view arrow, int hidden, int direction) {
    if (hidden == 0) return;
    on_mouse(canvas.row(y), fmt::format("more:{}", direction),
             [this, jump = direction * std::max(1, canvas.height() - 8)] { move(jump); });
    canvas.put({0, y++}, fmt::format("  {} {} more", arrow, hidden), "muted");
  };
  more_line("↑", first, -1);
  for (int i = first; i < last; ++i) draw_row(canvas.row(y++), visible_[i]);
  more_line("↓", count - last, 1);
  return y;
}

void Dialog::draw_row(const Canvas& canvas, size_t index) {
  const bool current = index == highlighted_;
  Text row(current ? " › " : "   ");
  if (options_.multi) row.add(options_.checked.contains(index) ? "☑  " : "☐  ");
  row.add_markup(items_[index].label);
  if (!items_[index].description.empty()) row.add("  ").add_markup(items_[index].description, "dim");
  if (current) {
    // The label says which row this is: only what follows it scrolls, unless the caller pins more.
    const int label_chars = static_cast<int>(char_count(tui::strip_markup(items_[index].label))) + 2;
    // The cells that stay put: the marker, the tick box with its two blanks, and the label with
    // the two blanks after it. "Open" in a multiple choice pins 3 + 3 + 6 = 12.
    const int pinned = marker_cells + (options_.multi ? 3 : 0) +
                       (options_.marquee_fixed ? options_.marquee_fixed(index) : label_chars);
    const auto scrolled =
        apply_marquee(tui::sanitize(row.plain()), canvas.width(), pinned, elapsed_since(highlighted_since_));
    if (scrolled) row = Text(*scrolled);
    row.under("selected");
    canvas.put({0, 0}, row);
  } else {
    canvas.put({0, 0}, tui::crop_line(tui::join_lines(canvas.lines(row)), canvas.width(), "…"));
  }
  on_mouse(canvas, fmt::format("row:{}", index), [this, index] {
    // The first click only highlights; a click on the highlighted row ticks or confirms it.
    if (index != highlighted_) return highlight(index);
    options_.multi ? toggle() : confirm();
  });
}

Text Dialog::footer() const {
  Text text("  ");
  // A caller's hint is markup, while the built one holds plain key names and actions, so it is
  // escaped.
  text.add_markup(options_.hint.empty() ? tui::escape(built_hint(options_)) : options_.hint, "muted");
  if (options_.auto_confirm) text.add("  " + countdown(*options_.auto_confirm, elapsed_since(opened_)), "warning");
  return text;
}

}  // namespace qorvane::ui
