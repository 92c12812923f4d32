// The Studio's modes, keys, forms, palette, and deletion with undo.
#include "workflow/studio/studio.hpp"

#include <mutex>

#include "base/files.hpp"
#include "base/text.hpp"
#include "workflow/studio/run_link.hpp"

namespace qorvane::workflow::studio {
namespace {

// How long leaving the Studio waits for a stopped runner to finish.
constexpr Seconds runner_grace = 2s;
constexpr const char* locked_for_forms = "Running snapshot is locked; wait or cancel before editing";

// Something other than '/' must follow, so "/q" is a slash command while "/" and "//" go to the
// builder syntax.
bool slash_command(std::string_view text) {
  return text.starts_with('/') && text.find_first_not_of('/') != std::string_view::npos;
}

}  // namespace

Studio::Studio(StudioOptions options)
    : options_(std::move(options)),
      session_(options_.initial ? std::move(*options_.initial) : ZrtSession(options_.root_name)),
      link_(std::make_shared<RunLink>()) {
  // Moving the session out leaves the optional engaged with an emptied session, so it is reset.
  options_.initial.reset();
  if (!options_.runner) options_.runner = zrt::run_zrt_file;
  app_ = std::make_unique<tui::Application>(tui::AppOptions{.full_screen = true,
                                                            .styles = tui::StyleSheet(studio_style_table()),
                                                            .tty = options_.tty,
                                                            .min_frame_gap = 50ms,
                                                            .timers_redraw = false,
                                                            .escape_gap = 200ms},
                                            [this](const tui::Canvas& canvas) { draw(canvas); });
  // Until this is set, the link drops whatever is posted to it.
  link_->studio = this;
  bind_keys();
}

// Stops the run, then detaches the link under its mutex. post() uses the application while holding
// the same mutex, so it either finishes before the members are destroyed or finds null and does
// nothing. The link itself lives on as long as the runner's thread holds it.
Studio::~Studio() {
  stop_.set();
  const std::lock_guard lock(link_->mutex);
  link_->studio = nullptr;
}

void Studio::run() {
  try {
    app_->run(stop_);
  } catch (const Interrupted&) {  // NOLINT(bugprone-empty-catch): the user left the Studio; the run is stopped below
  }
  stop_.set();
  // The wait is bounded, so a runner that is slow to react to the stop event cannot hold up the
  // exit. Without a started run there is nothing to wait for.
  if (runner_started_) runner_done_.wait_for(runner_grace);
}

bool Studio::in(std::initializer_list<Mode> modes) const { return std::ranges::find(modes, mode_) != modes.end(); }
bool Studio::selection_mode() const { return in({Mode::navigation, Mode::result, Mode::running}); }
// Leaves out Mode::running, so during a run the selection can move while the editing keys stay
// off.
bool Studio::design_mode() const { return in({Mode::navigation, Mode::result}); }
bool Studio::input_mode() const { return in({Mode::add_task, Mode::add_agent, Mode::edit, Mode::save, Mode::command}); }
bool Studio::confirm_mode() const { return in({Mode::confirm_delete, Mode::confirm_cancel, Mode::confirm_close}); }

// Derives the mode from the state of the run: a run in progress comes first, then a result not yet
// dismissed, then navigation. Callers must settle `run_active_` and `run_result_` beforehand. The
// notice and the error are left alone, so a message set before the call survives it.
void Studio::back() {
  mode_ = run_active_ ? Mode::running : run_result_ ? Mode::result : Mode::navigation;
  return_mode_ = mode_;
  target_.reset();
  destructive_selected_ = false;
  field_.set_text("");
  typed_line_ = false;
}

void Studio::close() {
  stop_.set();
  app_->exit();
}

// Closes at once when the current revision is the one last recorded as saved, and asks otherwise.
void Studio::leave() {
  if (revision_ == saved_revision_) return close();
  mode_ = Mode::confirm_close;
  destructive_selected_ = true;  // Enter leaves, as the key that was pressed asked
  error_.clear();
}

void Studio::bind_keys() {
  using Condition = tui::KeyBindings::Condition;
  // Turns a mode test into a condition that is evaluated at each key press, so the bindings follow
  // the mode without being registered again.
  const auto when = [this](bool (Studio::*test)() const) -> Condition {
    return [this, test] { return (this->*test)(); };
  };
  const Condition always, selecting = when(&Studio::selection_mode), designing = when(&Studio::design_mode),
                          typing = when(&Studio::input_mode), asking = when(&Studio::confirm_mode);
  const auto mode_is = [this](Mode mode) -> Condition { return [this, mode] { return mode_ == mode; }; };
  // Half the visible height but at least one row: 21 rows give a step of 10, and a single row
  // still moves by 1.
  const auto page = [this] { return std::max(1, visible_height() / 2); };
  struct Binding {
    std::vector<std::string_view> keys;
    Condition when;
    std::function<void()> action;
  };
  // In the order they are tried: for one key, the first whose condition holds.
  const std::vector<Binding> table = {
      {{"enter", "space"}, selecting, [this] { toggle_collapse(); }},
      {{"enter"}, asking, [this] { answer(destructive_selected_); }},
      {{"enter"}, typing, [this] { submit(); }},
      {{"a"}, designing, [this] { open_form(Mode::add_task); }},
      {{"A"}, designing, [this] { open_form(Mode::add_agent); }},
      {{"e"}, designing, [this] { edit_selected(); }},
      {{"d"}, designing, [this] { ask_delete(); }},
      {{"s"}, designing, [this] { open_form(Mode::save); }},
      {{"u"}, designing, [this] { undo_key(); }},
      {{":"}, designing, [this] { open_form(Mode::command); }},
      {{"/"}, designing, [this] { open_form(Mode::command, "/"); }},
      {{"#"}, designing, [this] { open_form(Mode::command, "#"); }},
      {{"-"}, designing, [this] { open_form(Mode::command, "-"); }},
      {{"r"}, selecting, [this] { run_key(); }},
      {{"?"}, selecting, [this] { open_pane(Mode::help); }},
      {{"i", "tab"}, selecting, [this] { open_pane(Mode::inspector); }},
      {{"tab"}, mode_is(Mode::inspector), [this] { mode_ = return_mode_; }},
      {{"tab"}, typing, [] {}},
      {{"tab", "left", "right"}, asking, [this] { destructive_selected_ = !destructive_selected_; }},
      {{"y"},
       asking,
       [this] {
         // Marks the destructive choice as selected before answering, so the state agrees with the
         // key that was pressed.
         destructive_selected_ = true;
         answer(true);
       }},
      {{"n"},
       asking,
       [this] {
         notice_ = "Cancelled";
         back();
       }},
      {{"escape"}, always, [this] { on_escape(); }},
      {{"up", "k"}, selecting, [this] { move_selection(-1); }},
      {{"down", "j"}, selecting, [this] { move_selection(1); }},
      {{"up"}, mode_is(Mode::help), [this] { scroll(-1); }},
      {{"down"}, mode_is(Mode::help), [this] { scroll(1); }},
      {{"pageup"}, always, [this, page] { selection_mode() ? move_selection(-page()) : scroll(-page()); }},
      {{"pagedown"}, always, [this, page] { selection_mode() ? move_selection(page()) : scroll(page()); }},
      {{"home"},
       always,
       [this] {
         if (selection_mode()) selected_ = 0;
         focused_top() = 0;
       }},
      {{"end"},
       always,
       [this] {
         if (selection_mode()) selected_ = std::max(0, static_cast<int>(rows().size()) - 1);
         focused_top() = 1'000'000;  // clamped to the last full page when drawn
       }},
      {{"ctrl+c", "ctrl+d"}, always, [this] { close(); }},
  };
  tui::KeyBindings& keys = app_->keys();
  // The interceptor sees a key before the bindings do. It may hold a key back and send it on later
  // through dispatch_past_interceptor, which keeps the key from being caught here a second time.
  keys.intercept([this](const tui::Key& key) { return screen_question_key(key); });
  keys.bind_other(
      [this](const tui::Key& key) {
        if (input_mode()) field_.handle(key);
      },
      typing);
  for (const Binding& binding : table) {
    for (const std::string_view key : binding.keys) keys.bind(key, binding.action, binding.when);
  }
}

void Studio::edit_selected() {
  const OutlineRow* row = selected_row();
  if (!row || row->separator) {
    error_ = "Select an Agent or task to edit";
    return;
  }
  // The form opens with the present name or text, so the user changes it instead of typing it
  // anew.
  open_form(Mode::edit, row->agent ? row->agent->name : row->task->text);
}

void Studio::undo_key() {
  const EditOutcome outcome = undo_delete();
  show(outcome);
  // After a refused undo the mode stays as it is, so a result on screen is not left.
  if (outcome.changed) back();
}

void Studio::run_key() {
  if (run_active_) {
    error_ = "Already running";
    return;
  }
  start_run();
}

void Studio::open_pane(Mode pane) {
  // Remembered before the mode changes, since it is where Escape leads back to from the pane.
  return_mode_ = mode_;
  mode_ = pane;
  error_.clear();
  notice_.clear();
  (pane == Mode::help ? scroll_top_ : inspector_top_) = 0;
}

// Returns true when the key has been dealt with here. While a question is open this is so for each
// key: it is held until it proves to stand alone, dispatched, or kept as typed text. Otherwise the
// key goes on to the outline's own screening.
bool Studio::screen_question_key(const tui::Key& key) {
  using Kind = tui::DeliberateKeys::Kind;
  if (!confirm_mode()) {
    close_question();
    return screen_outline_key(key);
  }
  open_question();
  const auto verdict = question_keys_.press(key, app_->read_at());
  if (verdict.kind == Kind::held) {
    // If no further key settles the held one, this timer does so once the gap has passed.
    app_->after(tui::DeliberateKeys::gap, [this] { settle_question_key(); });
  } else if (verdict.kind == Kind::answer) {
    app_->keys().dispatch_past_interceptor(*verdict.key);
    // Comes after the dispatch, which may have answered the question. If the mode still asks,
    // close_question() does nothing.
    close_question();
  } else if (verdict.kind == Kind::other) {
    app_->keys().dispatch_past_interceptor(key);
    close_question();
  }
  return true;
}

// Forms get only the check for a typed line, and modes without a selection pass the key on. In the
// outline a key is sorted by what it would do, so that a word typed by mistake is collected as
// text and does not run as a row of commands.
bool Studio::screen_outline_key(const tui::Key& key) {
  using Role = tui::ScreenKeys::Role;
  if (input_mode()) return typed_line_key(key);
  if (!selection_mode()) return false;
  // A key that acts is an answer too: it waits to stand alone, and the one that begins a sentence does nothing.
  const bool moves = is_one_of(key.name, {"j", "k", "space"});
  // For example, "j" moves, "d" acts, and a key without a binding does nothing. Only the first two
  // could change what the user sees or has.
  const Role role = !app_->keys().binds(key.name) ? Role::nothing : moves ? Role::moves : Role::acts;
  return outline_keys_.take(
      key, role, app_->read_at(),
      [this] {
        // The selection is noted as the key is held, because it may change before the key is
        // released to act.
        held_on_ = selected_;
        app_->after(tui::DeliberateKeys::gap, [this] { settle_outline_key(); });
      },
      [this](const tui::Key& held) { act_held(held); }, [this](const std::string& text) { keep_typing(text); });
}

void Studio::settle_outline_key() {
  // The held key is taken out first, whatever the mode, and dropped if the outline no longer has
  // the focus. It so cannot act later in another mode.
  if (const auto lone = outline_keys_.settle(); lone && selection_mode() && !input_mode()) act_held(*lone);
  app_->invalidate();
}

void Studio::act_held(const tui::Key& key) {
  // What was selected as the key was pressed is what it acts on.
  if (std::exchange(held_on_, std::nullopt) != selected_) return keep_typing(key.text);
  app_->keys().dispatch_past_interceptor(key);
}

void Studio::keep_typing(std::string text) {
  if (text.empty()) return;
  // A command form can open only in design mode with no run going on; elsewhere the text is handed
  // to the terminal layer.
  if (!design_mode() || run_active_) return tui::keep_typed(text);
  open_form(Mode::command, std::move(text));
  // Set after open_form(), which clears the notice and would wipe the explanation.
  notice_ = "Typed here; not applied";
  typed_line_ = true;
}

bool Studio::typed_line_key(const tui::Key& key) {
  if (!typed_line_) return false;
  // The Enter that ends a sentence typed here applies nothing; a second one applies the line.
  if (key.name == "enter") {
    typed_line_ = false;
    return true;
  }
  // A key without text, such as an arrow, shows that the user is now editing the line, so the next
  // Enter applies it. Backspace does not count as such.
  if (key.text.empty() && key.name != "backspace") typed_line_ = false;
  return false;
}

void Studio::settle_question_key() {
  // The timer may fire after the question was answered, in which case nothing is settled.
  const auto lone = confirm_mode() ? question_keys_.settle() : std::nullopt;
  if (!lone) return;
  app_->keys().dispatch_past_interceptor(*lone);
  close_question();
  app_->invalidate();
}

void Studio::open_question() {
  // Runs for each key at the question, but only the first one starts a fresh key state; doing it
  // each time would lose the key being held.
  if (std::exchange(question_open_, true)) return;
  question_keys_ = tui::DeliberateKeys();
}

void Studio::close_question() {
  if (!question_open_ || confirm_mode()) return;
  question_open_ = false;
  // The text collected at the question is taken out in any case, and is offered as a command line
  // only where a form can open.
  if (const std::string typed = question_keys_.take_text(); !typed.empty() && design_mode() && !run_active_) {
    open_form(Mode::command, typed);
    notice_ = "Typed at the question; not applied";
    typed_line_ = true;
  }
}

// Steps back one level at a time: out of a form, question or pane first, then out of a result, and
// only from navigation out of the Studio. During a run it opens the cancel question with
// "continue" preselected, so a quick Enter does not stop the run.
void Studio::on_escape() {
  if (input_mode()) {
    notice_ = "Action cancelled";
    error_.clear();
    back();
  } else if (confirm_mode()) {
    notice_ = "Cancelled";
    back();
  } else if (in({Mode::help, Mode::inspector})) {
    mode_ = return_mode_;
    scroll_top_ = inspector_top_ = 0;
  } else if (mode_ == Mode::running) {
    mode_ = Mode::confirm_cancel;
    destructive_selected_ = false;
  } else if (mode_ == Mode::result) {
    // back() would return to Mode::result while a result is held, so it is dropped first.
    run_result_.reset();
    back();
  } else {
    leave();
  }
}

void Studio::open_form(Mode form, std::string text) {
  if (run_active_) {
    error_ = locked_for_forms;
    return;
  }
  return_mode_ = mode_;
  error_.clear();
  notice_.clear();
  // Copies the row, so the form acts on what was selected when it opened. With an empty outline
  // there is no target, and a new agent then goes to the top level.
  if (const OutlineRow* row = selected_row()) {
    target_ = *row;
  } else {
    target_.reset();
  }
  field_.set_text(std::move(text));
  mode_ = form;
}

void Studio::move_selection(int delta) {
  const int count = static_cast<int>(rows().size());
  if (count == 0) return;
  // Stops at both ends instead of wrapping: with five rows and index 3, a step of 10 gives index
  // 4.
  selected_ = static_cast<int>(std::clamp<long>(static_cast<long>(selected_) + delta, 0, count - 1));
}

// The inner limit brings the offset within the large value that the End key stores before the step
// is added; the outer one stops at the top, so 3 and a step of -5 give 0.
void Studio::scroll(int delta) { focused_top() = std::max(0, std::min(focused_top(), 1'000'000) + delta); }

void Studio::toggle_collapse() {
  const OutlineRow* row = selected_row();
  if (!row || !row->agent) return;
  // erase() returns how many keys it removed, so 0 means the agent was open and is now collapsed.
  if (!collapsed_.erase(row->agent)) collapsed_.insert(row->agent);
}

const OutlineRow* Studio::selected_row() {
  const auto& all = rows();
  if (all.empty()) return nullptr;
  // The index may lie past the end after rows have gone: with three rows left, 4 falls on the last
  // one.
  return &all[static_cast<size_t>(std::clamp(selected_, 0, static_cast<int>(all.size()) - 1))];
}

const OutlineRow* Studio::target_row() { return target_ ? &*target_ : nullptr; }

// The kept undo copy dates from before this edit, so restoring it would lose the edit as well; it
// is dropped together with the result of a run on the older session.
void Studio::record_edit() {
  ++revision_;
  run_result_.reset();
  undo_.reset();
}

void Studio::submit() {
  const std::string text = trim(field_.text());
  if (mode_ == Mode::command) return submit_command(text);
  if (mode_ == Mode::save) {
    if (text.empty()) {
      error_ = "File path cannot be empty";
    } else if (Outcome saved = save_to(text); !saved) {
      // On failure the form stays open with the path still in it, so the user can correct it.
      error_ = std::move(saved.message);
    } else {
      notice_ = std::move(saved.message);
      back();
    }
    return;
  }
  error_.clear();
  notice_.clear();
  if (text.empty()) {
    error_ = "Value cannot be empty";
    return;
  }
  submit_form(text);
}

void Studio::submit_form(const std::string& text) {
  const OutlineRow* row = target_row();
  // Worked out before the edit, but expanded only once the edit has succeeded, so a refused name
  // leaves the outline folded as it was.
  ZrtAgent* opened = mode_ == Mode::add_agent ? owning_agent(row) : nullptr;  // shown with its new child
  const EditOutcome outcome = mode_ == Mode::add_task    ? add_task_at(session_, row, text)
                              : mode_ == Mode::add_agent ? add_agent_at(session_, row, text)
                                                         : change_at(session_, row, text);
  if (!outcome.changed) {
    error_ = outcome.message;
    return;
  }
  if (opened) collapsed_.erase(opened);
  notice_ = outcome.message;
  // Comes before back(), which would otherwise find the old run result and return to its view
  // instead of navigation.
  record_edit();
  back();
}

void Studio::submit_command(const std::string& text) {
  if (text.empty()) {
    error_ = "Enter ZRT DSL or a Slash command";
    return;
  }
  // What other terminal programs take for leaving or saving would otherwise become a task named after it.
  const std::string word = to_lower(trim(text));
  if (is_one_of(word, {"q", "q!", ":q", ":q!", "qa", ":qa", "wq", ":wq", "x", ":x", "quit", "exit"})) {
    error_ = "To leave the Studio, type /q (Ctrl+D closes at once). Nothing was added.";
    return;
  }
  if (is_one_of(word, {"w", ":w"})) {
    error_ = "To save, type /w or /w <name>. Nothing was added.";
    return;
  }
  // Whether a line changed the session is judged by comparing its written text before and after.
  // This covers slash commands and builder lines alike, and also a line that fails after changing
  // something.
  const std::string before = session_to_zrt(session_);
  if (slash_command(text)) {
    handle_slash(text);
  } else {
    error_.clear();
    notice_.clear();
    if (run_active_) {
      error_ = "Running snapshot is locked; wait or use /q to cancel";
    } else if (Outcome edit = apply_builder_line(session_, text); !edit) {
      error_ = std::move(edit.message);
    }
  }
  const bool changed = session_to_zrt(session_) != before;
  if (changed) record_edit();
  // Commands such as /r, or /w without a name, have moved on to a mode of their own, which back()
  // must not undo.
  if (error_.empty() && mode_ == Mode::command) {
    if (changed) notice_ = "✓ Command applied";
    back();
  }
}

void Studio::handle_slash(const std::string& text) {
  const size_t blank = text.find_first_of(" \t");
  const std::string command = to_lower(text.substr(0, blank));
  // Splits at the first blank: "/W  plan" gives the command "/w" and the argument "plan". Only the
  // command is lowercased, so a file name keeps its case.
  const std::string argument = blank == std::string::npos ? "" : trim(std::string_view(text).substr(blank));
  if (command == "/q") {
    if (!run_active_) return leave();
    mode_ = Mode::confirm_cancel;
    destructive_selected_ = false;
    error_.clear();
  } else if (command == "/r") {
    if (run_active_) {
      error_ = "Already running";
    } else {
      start_run();
    }
  } else if (command == "/w") {
    if (run_active_) {
      error_ = "Cannot save while running";
    } else if (session_.nodes.empty()) {
      error_ = "Nothing to save";
    } else if (argument.empty()) {
      // open_form() records the current mode as the one to return to, so the command form is left
      // first and does not become that mode.
      mode_ = return_mode_;
      open_form(Mode::save);
    } else {
      Outcome saved = save_to(argument);
      (saved ? notice_ : error_) = std::move(saved.message);
    }
  } else if (command == "/h") {
    mode_ = mode_ == Mode::help ? Mode::navigation : Mode::help;
    error_.clear();
    notice_.clear();
  } else {
    error_ = fmt::format("Unknown command '{}'  (/r /w /h /q)", command);
  }
}

Outcome Studio::save_to(const std::string& name) {
  // "plan" is written as "plan.zrt", and a name that already has the ending is kept.
  const std::string file = name.ends_with(".zrt") ? name : name + ".zrt";
  try {
    write_bytes(file, session_to_zrt(session_));
  } catch (const Error& error) {
    return Outcome::failure(error.what());
  }
  // Reached only after the write succeeded, so a failed save does not count as one.
  saved_revision_ = revision_;
  return Outcome::success("✓ saved → " + file);
}

void Studio::ask_delete() {
  if (run_active_) {
    error_ = "Running snapshot is locked";
    return;
  }
  const OutlineRow* row = selected_row();
  if (!row) {
    error_ = "Nothing selected";
    return;
  }
  target_ = *row;
  // The harmless choice is preselected, so Enter alone deletes nothing.
  destructive_selected_ = false;
  error_.clear();
  notice_.clear();
  mode_ = Mode::confirm_delete;
}

// Closing returns early, as there is no mode left to go back to. The last two branches belong to
// the delete question. The message is set first because back() leaves it standing.
void Studio::answer(bool destructive) {
  if (mode_ == Mode::confirm_close) {
    if (destructive) return close();
    notice_ = "Cancelled";
  } else if (mode_ == Mode::confirm_cancel) {
    if (destructive) return close();
    notice_ = "Workflow continues";
  } else if (destructive) {
    show(remove_selected());
  } else {
    notice_ = "Delete cancelled";
  }
  back();
}

void Studio::show(const EditOutcome& outcome) { (outcome.changed ? notice_ : error_) = outcome.message; }

EditOutcome Studio::remove_selected() {
  const OutlineRow* row = target_row();
  if (!row) return EditOutcome::refused("Nothing selected");
  // The copy has to be made before the removal, which destroys the nodes. It becomes the undo
  // state only if the removal succeeds, and it replaces an earlier one, so there is a single level
  // of undo.
  Undo before{session_.clone(), revision_};
  const EditOutcome outcome = remove_at(session_, row);
  if (!outcome.changed) return outcome;
  undo_ = std::move(before);
  // Must come before the reset, since `row` points into `target_`. The node is gone by now, but
  // key() only reads the address stored in the row. Left in the set, that address could later
  // collapse a new agent allocated in the same place.
  collapsed_.erase(row->key());
  target_.reset();
  // Done by hand and not through record_edit(), which would drop the undo copy just stored.
  ++revision_;
  run_result_.reset();
  return outcome;
}

EditOutcome Studio::undo_delete() {
  if (!undo_) return EditOutcome::refused("Nothing to undo");
  std::string root = session_.root_name;
  session_ = std::move(undo_->session);
  // The root name in use now is kept over the one in the copy.
  session_.root_name = std::move(root);
  revision_ = undo_->revision;
  undo_.reset();
  // The restored session is a clone with new addresses, so the old keys no longer name its agents
  // and every agent shows open.
  collapsed_.clear();
  // The revision has gone back to an earlier number, which a cache could still match while its
  // rows point to nodes that were destroyed. The -1 forces both to be rebuilt.
  outline_cache_.revision = -1;
  validation_cache_.revision = -1;
  run_result_.reset();
  return EditOutcome::done("✓ Delete undone");
}

// The Studio lives until run() has returned; its destructor then detaches a runner that is still
// going.
void run_zrt_ui(StudioOptions options) { Studio(std::move(options)).run(); }

}  // namespace qorvane::workflow::studio
