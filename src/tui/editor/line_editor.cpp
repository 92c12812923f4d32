/*
 * Runs the reading of one text and keeps everything that depends on that text in step with it. A
 * read starts from a fresh draft and lasts until finish() or the stop event ends the application.
 * Key and mouse handlers make their changes inside edit(), which compares the input before and
 * after and then settles undo, selection, menu and suggestion. Completions are computed on a
 * background thread and posted back with the revision they were asked for, so that answers to an
 * earlier input are dropped.
 */
#include "tui/editor/line_editor.hpp"

#include "base/thread.hpp"
#include "tui/fit.hpp"

namespace qorvane::tui {

LineEditor::LineEditor(EditorOptions options)
    : options_(std::move(options)),
      app_(std::make_shared<Application>(AppOptions{.typed_first = true},
                                         [this](const Canvas& canvas) { draw(canvas); })) {
  input_.find_atoms = options_.find_atoms;
  app_->keys().bind_other([this](const Key& key) { on_key(key); });
  // As a shell's prompt does, Ctrl+L clears the screen, where a card only draws itself afresh.
  app_->keys().bind("ctrl+l", [this] { app_->clear_screen(); });
  bind_editing_keys();
  bind_selection_keys();
}

EditEnd LineEditor::read(const std::string& initial, const Event& stop) {
  draft_ = {};
  // A completer still running from an earlier read must not open its menu in this one.
  ++revision_;
  input_.set_text(sanitize(initial));
  if (!app_->run(stop)) return EditEnd::closed;
  if (draft_.end == EditEnd::accepted) options_.history.add(input_.text());
  return draft_.end.value_or(EditEnd::withdrawn);
}

void LineEditor::finish(EditEnd end) {
  draft_.end = end;
  app_->exit();
}

/// Runs a change of the input, then brings undo, selection, menu and suggestion into line with it.
void LineEditor::edit(const std::function<void()>& change) {
  InputState before = InputState::of(input_);
  // A pending wish for completions is dropped by a change, but put back below if this call changed
  // nothing and made no wish of its own.
  const auto earlier_wish = std::exchange(draft_.completion_wanted, std::nullopt);
  keeps_ = {};
  change();

  const bool changed = input_.text() != before.text;
  if (!changed && input_.cursor() == before.cursor) {
    if (!draft_.completion_wanted) draft_.completion_wanted = earlier_wish;
    return;
  }
  // A mere cursor move counts too, as completions answer the text before the cursor.
  ++revision_;
  // The exchange comes first so that the new flag is stored in either case. Typing "abc" after
  // another action records the state before "a" only, and one undo takes back all three.
  const bool continues_typing = std::exchange(draft_.typing, keeps_.typing) && keeps_.typing;
  if (changed && !keeps_.undo_stack && !continues_typing) draft_.undo.record(std::move(before));
  if (!keeps_.selection) draft_.anchor.reset();
  if (!keeps_.menu) draft_.menu.reset();
  // A suggestion continues the whole text, so it is offered only with the cursor at the end; a
  // move without a change clears it.
  const bool suggests = !keeps_.no_suggestion && !keeps_.menu && input_.cursor() == input_.text().size();
  draft_.suggestion = changed && suggests ? options_.history.suggestion(input_.text()) : "";
}

std::optional<TextRange> LineEditor::selection() const {
  if (!draft_.anchor || *draft_.anchor == input_.cursor()) return std::nullopt;
  return TextRange{std::min(*draft_.anchor, input_.cursor()), std::max(*draft_.anchor, input_.cursor())};
}

void LineEditor::insert(std::string_view text) {
  const TextRange range = selection().value_or(TextRange{input_.cursor(), input_.cursor()});
  input_.replace(range.from, range.to, text);
  draft_.anchor.reset();
}

void LineEditor::erase(int direction) {
  // Deleting one cluster is done by selecting it and replacing the selection with nothing.
  if (!selection()) draft_.anchor = direction < 0 ? input_.previous_cluster() : input_.next_cluster();
  insert("");
}

void LineEditor::move_vertically(int delta) {
  if (draft_.menu) return step_menu(delta);
  if (!move_line(delta)) recall(delta);
}

/// False when there is no such line.
bool LineEditor::move_line(int delta) {
  // At this width no line is folded in practice, so rows are the text's own lines. Half of INT_MAX
  // leaves room to add a cluster's cells without overflow.
  const TextLayout lines(input_.text(), INT_MAX / 2);
  Point point = lines.point_of(input_.cursor());
  point.y += delta;
  if (point.y < 0 || point.y >= lines.height()) return false;
  input_.set_cursor(lines.position_at(point));
  return true;
}

void LineEditor::recall(int delta) {
  const History& history = options_.history;
  const size_t shown = draft_.recalled.value_or(history.size());
  const auto next = delta < 0 ? history.before(shown) : history.after(shown);
  // Up stops at the oldest match. Down past the newest leads back to the user's own text, unless
  // that is on show already.
  if (!next && (delta < 0 || !draft_.recalled)) return;
  // The text left behind is saved under its entry, with no value as the key for the user's own
  // text, so changes to a recalled entry are there again on return.
  draft_.visited[std::exchange(draft_.recalled, next)] = input_.text();
  const auto visited = draft_.visited.find(next);
  // Without a next entry, the text is found in visited, as the first recall stored it there;
  // history.at() is thus not reached with an empty index.
  input_.set_text(visited != draft_.visited.end() ? visited->second : history.at(*next));
  keeps_.no_suggestion = true;
}

bool LineEditor::accept_suggestion() {
  if (draft_.suggestion.empty()) return false;
  input_.insert(draft_.suggestion);
  return true;
}

void LineEditor::step_menu(int delta) {
  draft_.menu->step(delta, input_);
  // Stepping changes the text, which would otherwise make edit() close the menu.
  keeps_.menu = true;
}

void LineEditor::start_completion(CompletionTrigger trigger) {
  if (!options_.completer) return;
  // Kept as a wish rather than started here, so that a later key in the queue can still cancel or
  // replace it.
  draft_.completion_wanted = trigger;
  app_->post([this] { launch_completion(); });
}

void LineEditor::launch_completion() {
  // One completer runs at a time. A wish made meanwhile waits until the running one reports back
  // and calls this again.
  if (completing_ || draft_.end || !draft_.completion_wanted) return;
  completing_ = true;
  const CompletionTrigger trigger = *std::exchange(draft_.completion_wanted, std::nullopt);
  // The worker only hands `this` back to the editor's own thread.
  run_in_background("completer", [this, app = app_, completer = options_.completer, revision = revision_, trigger,
                                  text = input_.text().substr(0, input_.cursor())] {
    Completions entries;
    // A failure leaves the list empty, but the result is still posted, as completing_ would
    // otherwise stay set and block later completions.
    best_effort("complete the typed text", [&] { entries = completer(text, trigger); });
    app->post([this, revision, trigger, entries = std::move(entries)] {
      completing_ = false;
      if (revision == revision_ && !draft_.end) show_completions(entries, trigger);
      launch_completion();
    });
  });
}

/// Tab takes a lone entry at once; one that would change nothing is not worth a menu.
void LineEditor::show_completions(Completions entries, CompletionTrigger trigger) {
  if (entries.empty()) return;
  const Completion& first = entries.front();
  const bool lone = entries.size() == 1 && !first.text.empty();
  const std::string_view typed = std::string_view(input_.text()).substr(0, input_.cursor());
  // After "cat foo", a lone "foo" that replaces 3 bytes would leave the text as it is.
  if (lone && first.replaces == first.text.size() && typed.ends_with(first.text)) return;
  draft_.menu.emplace(std::move(entries), input_);
  // Going through edit() makes this one undo step and closes the menu again, as nothing asks to
  // keep it.
  if (lone && trigger == CompletionTrigger::tab) edit([this] { draft_.menu->highlight(0, input_); });
}

}  // namespace qorvane::tui
