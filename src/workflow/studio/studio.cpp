// The Studio's modes, keys, forms, palette, deletion with undo, and runs.
#include "workflow/studio/studio.hpp"

#include <cstdlib>
#include <mutex>

#include "base/files.hpp"
#include "base/thread.hpp"
#include "runtime/ui_hub.hpp"

namespace qorvane::workflow::studio {
namespace {

constexpr Seconds tick_interval = 200ms;
constexpr Seconds runner_grace = 2s;
constexpr const char* locked_for_forms = "Running snapshot is locked; wait or cancel before editing";

bool slash_command(std::string_view text) {
  return text.starts_with('/') && text.find_first_not_of('/') != std::string_view::npos;
}

/// A new file under the system's temporary directory whose name ends in ".zrt".
std::string temporary_run_file(std::string_view text) {
  std::string name = (fs::temp_directory_path() / "qorvane-studio-XXXXXX.zrt").string();
  const int fd = mkstemps(name.data(), 4);
  if (fd < 0) throw OsError(errno, name);
  ::close(fd);
  write_bytes(name, text);
  return name;
}

template <typename T>
void erase_owned(std::vector<std::unique_ptr<T>>& list, const T* item) {
  std::erase_if(list, [item](const std::unique_ptr<T>& one) { return one.get() == item; });
}

}  // namespace

/// What the run's thread shares with the screen, which may have closed when the run ends.
struct Studio::RunLink {
  std::mutex mutex;
  Studio* studio = nullptr;

  void post(std::function<void(Studio&)> work) {
    const std::lock_guard lock(mutex);
    if (!studio) return;
    Studio* target = studio;
    target->app_->post([target, work = std::move(work)] { work(*target); });
  }

  /// Puts an approval question to the user with the screen given back to the terminal meanwhile, so that the
  /// question shows and reads its own keys. A question that the closing screen leaves open is a no.
  bool ask(std::function<bool()> question, const Event& stop) {
    const auto answer = std::make_shared<std::atomic<bool>>(false);
    const Event answered;
    post([question = std::move(question), answer, answered](Studio& studio) {
      studio.app_->suspend([&] { *answer = question(); });
      studio.app_->invalidate();
      answered.set();
    });
    Event::any_of({answered, stop}).wait();
    return answered.is_set() && answer->load();
  }
};

Studio::Studio(StudioOptions options)
    : options_(std::move(options)),
      session_(options_.initial ? std::move(*options_.initial) : ZrtSession(options_.root_name)),
      link_(std::make_shared<RunLink>()) {
  options_.initial.reset();
  if (!options_.runner) options_.runner = zrt::run_zrt_file;
  app_ = std::make_unique<tui::Application>(tui::AppOptions{.full_screen = true,
                                                            .styles = tui::StyleSheet(studio_style_table()),
                                                            .tty = options_.tty,
                                                            .min_frame_gap = 50ms,
                                                            .timers_redraw = false,
                                                            .escape_gap = 200ms},
                                            [this](const tui::Canvas& canvas) { draw(canvas); });
  link_->studio = this;
  bind_keys();
}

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
  if (runner_started_) runner_done_.wait_for(runner_grace);
}

bool Studio::in(std::initializer_list<Mode> modes) const { return std::ranges::find(modes, mode_) != modes.end(); }
bool Studio::selection_mode() const { return in({Mode::navigation, Mode::result, Mode::running}); }
bool Studio::design_mode() const { return in({Mode::navigation, Mode::result}); }
bool Studio::input_mode() const { return in({Mode::add_task, Mode::add_agent, Mode::edit, Mode::save, Mode::command}); }
bool Studio::confirm_mode() const { return in({Mode::confirm_delete, Mode::confirm_cancel, Mode::confirm_close}); }

void Studio::back() {
  mode_ = run_active_ ? Mode::running : run_result_ ? Mode::result : Mode::navigation;
  return_mode_ = mode_;
  target_.reset();
  destructive_selected_ = false;
  field_.set_text("");
}

void Studio::close() {
  stop_.set();
  app_->exit();
}

void Studio::leave() {
  if (revision_ == saved_revision_) return close();
  mode_ = Mode::confirm_close;
  destructive_selected_ = true;  // Enter leaves, as the key that was pressed asked
  error_.clear();
}

void Studio::bind_keys() {
  tui::KeyBindings& keys = app_->keys();
  const auto when = [this](bool (Studio::*test)() const) { return [this, test] { return (this->*test)(); }; };
  const auto selecting = when(&Studio::selection_mode);
  const auto designing = when(&Studio::design_mode);
  const auto typing = when(&Studio::input_mode);
  const auto asking = when(&Studio::confirm_mode);
  const auto mode_is = [this](Mode mode) { return [this, mode] { return mode_ == mode; }; };

  keys.intercept([this](const tui::Key& key) { return screen_question_key(key); });
  keys.bind_other(
      [this](const tui::Key& key) {
        if (input_mode()) field_.handle(key);
      },
      typing);
  keys.bind_each({"enter", "space"}, [this] { toggle_collapse(); }, selecting);
  keys.bind("enter", [this] { answer(destructive_selected_); }, asking);
  keys.bind("enter", [this] { submit(); }, typing);
  keys.bind("a", [this] { open_form(Mode::add_task); }, designing);
  keys.bind("A", [this] { open_form(Mode::add_agent); }, designing);
  keys.bind(
      "e",
      [this] {
        const OutlineRow* row = selected_row();
        if (!row || row->separator) {
          error_ = "Select an Agent or task to edit";
          return;
        }
        open_form(Mode::edit, row->agent ? row->agent->name : row->task->text);
      },
      designing);
  keys.bind("d", [this] { ask_delete(); }, designing);
  keys.bind("s", [this] { open_form(Mode::save); }, designing);
  keys.bind("u", [this] { undo_delete(); }, designing);
  keys.bind(":", [this] { open_form(Mode::command); }, designing);
  for (const char* prefix : {"/", "#", "-"})
    keys.bind(prefix, [this, prefix] { open_form(Mode::command, prefix); }, designing);
  keys.bind(
      "r",
      [this] {
        if (run_active_) {
          error_ = "Already running";
          return;
        }
        start_run();
      },
      selecting);
  keys.bind(
      "?",
      [this] {
        return_mode_ = mode_;
        mode_ = Mode::help;
        error_.clear();
        notice_.clear();
        scroll_top_ = 0;
      },
      selecting);
  keys.bind_each(
      {"i", "tab"},
      [this] {
        return_mode_ = mode_;
        mode_ = Mode::inspector;
        error_.clear();
        notice_.clear();
        inspector_top_ = 0;
      },
      selecting);
  keys.bind("tab", [this] { mode_ = return_mode_; }, mode_is(Mode::inspector));
  keys.bind("tab", [] {}, typing);
  keys.bind_each({"tab", "left", "right"}, [this] { destructive_selected_ = !destructive_selected_; }, asking);
  keys.bind(
      "y",
      [this] {
        destructive_selected_ = true;
        answer(true);
      },
      asking);
  keys.bind(
      "n",
      [this] {
        notice_ = "Cancelled";
        back();
      },
      asking);
  keys.bind("escape", [this] { on_escape(); });
  keys.bind_each({"up", "k"}, [this] { move_selection(-1); }, selecting);
  keys.bind_each({"down", "j"}, [this] { move_selection(1); }, selecting);
  keys.bind("up", [this] { scroll(-1); }, mode_is(Mode::help));
  keys.bind("down", [this] { scroll(1); }, mode_is(Mode::help));
  const auto page = [this] { return std::max(1, visible_height() / 2); };
  keys.bind("pageup", [this, page] { selection_mode() ? move_selection(-page()) : scroll(-page()); });
  keys.bind("pagedown", [this, page] { selection_mode() ? move_selection(page()) : scroll(page()); });
  keys.bind("home", [this] {
    if (selection_mode()) selected_ = 0;
    focused_top() = 0;
  });
  keys.bind("end", [this] {
    if (selection_mode()) selected_ = std::max(0, static_cast<int>(rows().size()) - 1);
    focused_top() = 1'000'000;  // clamped to the last full page when drawn
  });
  keys.bind_each({"ctrl+c", "ctrl+d"}, [this] { close(); });
}

bool Studio::screen_question_key(const tui::Key& key) {
  using Kind = tui::DeliberateKeys::Kind;
  if (!confirm_mode()) {
    close_question();
    return false;
  }
  open_question();
  const auto verdict = question_keys_.press(key);
  if (verdict.kind == Kind::held) {
    app_->after(tui::DeliberateKeys::gap, [this] { settle_question_key(); });
  } else if (verdict.kind == Kind::answer) {
    app_->keys().dispatch_past_interceptor(*verdict.key);
    close_question();
  } else if (verdict.kind == Kind::other) {
    app_->keys().dispatch_past_interceptor(key);
    close_question();
  }
  return true;
}

void Studio::settle_question_key() {
  const auto lone = confirm_mode() ? question_keys_.settle() : std::nullopt;
  if (!lone) return;
  app_->keys().dispatch_past_interceptor(*lone);
  close_question();
  app_->invalidate();
}

void Studio::open_question() {
  if (std::exchange(question_open_, true)) return;
  question_keys_ = tui::DeliberateKeys();
}

void Studio::close_question() {
  if (!question_open_ || confirm_mode()) return;
  question_open_ = false;
  if (const std::string typed = question_keys_.take_text(); !typed.empty() && design_mode() && !run_active_) {
    open_form(Mode::command, typed);
    notice_ = "Typed at the question; not applied";
  }
}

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
  selected_ = static_cast<int>(std::clamp<long>(static_cast<long>(selected_) + delta, 0, count - 1));
}

void Studio::scroll(int delta) { focused_top() = std::max(0, std::min(focused_top(), 1'000'000) + delta); }

void Studio::toggle_collapse() {
  const OutlineRow* row = selected_row();
  if (!row || !row->agent) return;
  if (!collapsed_.erase(row->agent)) collapsed_.insert(row->agent);
}

const OutlineRow* Studio::selected_row() {
  const auto& all = rows();
  if (all.empty()) return nullptr;
  return &all[static_cast<size_t>(std::clamp(selected_, 0, static_cast<int>(all.size()) - 1))];
}

const OutlineRow* Studio::target_row() { return target_ ? &*target_ : nullptr; }

ZrtAgent* Studio::owning_agent(const OutlineRow* row) {
  if (!row) return nullptr;
  return row->agent ? row->agent : row->parent;
}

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
    } else if (std::optional<std::string> failure = save_to(text)) {
      error_ = std::move(*failure);
    } else {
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
  if (mode_ == Mode::add_task) {
    ZrtAgent* agent = !row || row->separator ? session_.last_agent : owning_agent(row);
    if (!agent) {
      error_ = "Select or create an Agent first";
      return;
    }
    agent->tasks.push_back(std::make_unique<ZrtTask>(ZrtTask{.text = text}));
    session_.last_agent = agent;
    notice_ = "✓ Task added";
  } else if (mode_ == Mode::add_agent) {
    ZrtAgent* parent = owning_agent(row);
    const bool taken = parent ? parent->child(text) != nullptr
                              : std::ranges::any_of(session_.top_level_agents(),
                                                    [&](const ZrtAgent* agent) { return agent->name == text; });
    if (taken) {
      error_ = fmt::format("Agent '{}' already exists here", text);
      return;
    }
    auto agent = std::make_unique<ZrtAgent>();
    agent->name = text;
    agent->parent = parent;
    session_.last_agent = agent.get();
    if (parent) {
      parent->children.push_back(std::move(agent));
      collapsed_.erase(parent);
    } else {
      session_.nodes.push_back({.agent = std::move(agent)});
    }
    notice_ = "✓ Agent added";
  } else if (!row) {
    error_ = "Nothing selected";
    return;
  } else if (row->task) {
    row->task->text = text;
    notice_ = "✓ Task updated";
  } else if (row->agent) {
    const ZrtAgent* agent = row->agent;
    const auto siblings = agent->parent ? std::vector<ZrtAgent*>() : session_.top_level_agents();
    const bool taken =
        agent->parent
            ? agent->parent->child(text) && agent->parent->child(text) != agent
            : std::ranges::any_of(siblings, [&](const ZrtAgent* one) { return one != agent && one->name == text; });
    if (taken) {
      error_ = fmt::format("Agent '{}' already exists here", text);
      return;
    }
    row->agent->name = text;
    notice_ = "✓ Agent renamed";
  } else {
    error_ = "Parallel boundaries cannot be renamed";
    return;
  }
  record_edit();
  back();
}

void Studio::submit_command(const std::string& text) {
  if (text.empty()) {
    error_ = "Enter ZRT DSL or a Slash command";
    return;
  }
  const std::string before = session_to_zrt(session_);
  if (slash_command(text)) {
    handle_slash(text);
  } else {
    error_.clear();
    notice_.clear();
    if (run_active_) {
      error_ = "Running snapshot is locked; wait or use /q to cancel";
    } else if (EditError failure = apply_builder_line(session_, text)) {
      error_ = std::move(*failure);
    }
  }
  const bool changed = session_to_zrt(session_) != before;
  if (changed) record_edit();
  if (error_.empty() && mode_ == Mode::command) {
    if (changed) notice_ = "✓ Command applied";
    back();
  }
}

void Studio::handle_slash(const std::string& text) {
  const size_t blank = text.find_first_of(" \t");
  const std::string command = to_lower(text.substr(0, blank));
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
      mode_ = return_mode_;
      open_form(Mode::save);
    } else if (std::optional<std::string> failure = save_to(argument)) {
      error_ = std::move(*failure);
    }
  } else if (command == "/h") {
    mode_ = mode_ == Mode::help ? Mode::navigation : Mode::help;
    error_.clear();
    notice_.clear();
  } else {
    error_ = fmt::format("Unknown command '{}'  (/r /w /h /q)", command);
  }
}

std::optional<std::string> Studio::save_to(const std::string& name) {
  const std::string file = name.ends_with(".zrt") ? name : name + ".zrt";
  try {
    write_bytes(file, session_to_zrt(session_));
  } catch (const Error& error) {
    return error.what();
  }
  notice_ = "✓ saved → " + file;
  saved_revision_ = revision_;
  return std::nullopt;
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
  destructive_selected_ = false;
  error_.clear();
  notice_.clear();
  mode_ = Mode::confirm_delete;
}

void Studio::answer(bool destructive) {
  if (mode_ == Mode::confirm_close) {
    if (destructive) return close();
    notice_ = "Cancelled";
  } else if (mode_ == Mode::confirm_cancel) {
    if (destructive) return close();
    notice_ = "Workflow continues";
  } else if (destructive) {
    remove_selected();
    if (error_.empty()) notice_ = "✓ Deleted  ·  u to undo";
  } else {
    notice_ = "Delete cancelled";
  }
  back();
}

void Studio::remove_selected() {
  const OutlineRow* row = target_row();
  if (!row) {
    error_ = "Nothing selected";
    return;
  }
  undo_ = Undo{session_.clone(), revision_};
  auto& nodes = session_.nodes;
  const auto top_level = [&](const void* key) {
    return std::ranges::find_if(nodes, [key](const ZrtNode& node) { return node.key() == key; });
  };
  if (row->task) {
    if (row->parent) {
      erase_owned(row->parent->tasks, row->task);
    } else {
      nodes.erase(top_level(row->task));
    }
  } else if (row->agent) {
    if (row->agent->contains(session_.last_agent)) session_.last_agent = row->agent->parent;
    if (row->agent->parent) {
      erase_owned(row->agent->parent->children, row->agent);
    } else {
      nodes.erase(top_level(row->agent));
    }
  } else {
    const auto at = top_level(row->separator);
    const bool opening = row->separator->kind == SeparatorKind::parallel;
    auto partner = nodes.end();
    if (opening) {
      partner = std::find_if(at + 1, nodes.end(), [](const ZrtNode& node) {
        return node.separator && node.separator->kind == SeparatorKind::end;
      });
    } else {
      for (auto back = at; back != nodes.begin();) {
        --back;
        if (back->separator && back->separator->kind == SeparatorKind::parallel) {
          partner = back;
          break;
        }
      }
    }
    const void* partner_key = partner == nodes.end() ? nullptr : partner->key();
    nodes.erase(at);
    if (partner_key) nodes.erase(top_level(partner_key));
    session_.recompute_parallel_open();
  }
  collapsed_.erase(row->key());
  target_.reset();
  ++revision_;
  run_result_.reset();
}

void Studio::undo_delete() {
  if (!undo_) {
    error_ = "Nothing to undo";
    return;
  }
  std::string root = session_.root_name;
  session_ = std::move(undo_->session);
  session_.root_name = std::move(root);
  revision_ = undo_->revision;
  undo_.reset();
  collapsed_.clear();
  outline_cache_.revision = -1;
  validation_cache_.revision = -1;
  run_result_.reset();
  notice_ = "✓ Delete undone";
  back();
}

void Studio::start_run() {
  if (session_.nodes.empty()) {
    error_ = "Nothing to run";
    return;
  }
  if (const Strings& errors = validation(); !errors.empty()) {
    error_ = "Validation failed: " + errors.front();
    return;
  }
  for (ZrtTask* task : session_.all_tasks()) task->reset_runtime();
  std::string file;
  try {
    file = temporary_run_file(session_to_zrt(session_));
  } catch (const Error& failure) {
    error_ = failure.what();
    return;
  }
  run_active_ = true;
  mode_ = return_mode_ = Mode::running;
  run_result_.reset();
  error_.clear();
  notice_.clear();
  try {
    bound_ = bind_runtime_step_ids(session_, file);
  } catch (const std::exception& failure) {
    run_active_ = false;
    back();
    error_ = fmt::format("Cannot map ZRT runtime steps: {}", failure.what());
    remove_file(file);
    return;
  }
  std::shared_ptr<runtime::LoopDeps> deps =
      options_.deps ? std::make_shared<runtime::LoopDeps>(*options_.deps) : nullptr;
  const std::shared_ptr<RunLink> link = link_;
  if (deps) {
    deps->render_terminal = false;
    route_approvals(*deps, link, stop_);
  }
  const std::string parent = options_.parent_id;
  const std::string terminal = options_.terminal;
  zrt::RunOptions run{.deps = deps,
                      .session = options_.session_data.is_object() ? options_.session_data : Json::object(),
                      .parent_id = parent,
                      .abort_event = stop_,
                      .on_events = [link, parent, terminal](const Json::Array& events) {
                        link->post([events](Studio& studio) {
                          apply_runtime_events(studio.bound_, Json(events), unix_time());
                          studio.app_->invalidate();
                        });
                        best_effort([&] { runtime::ui_hub().ingest(parent, events, terminal); });
                      }};
  runner_started_ = true;
  runner_done_ = run_in_background("zrt-runner", [runner = options_.runner, file, run = std::move(run), link] {
    zrt::WorkflowRunResult result;
    bool crashed = false;
    try {
      result = runner(file, run);
    } catch (const std::exception& failure) {
      result = {.ok = false, .msg = failure.what()};
      crashed = true;
    }
    remove_file(file);
    link->post([result = std::move(result), crashed](Studio& studio) mutable {
      if (crashed) {
        for (ZrtTask* task : studio.session_.all_tasks())
          if (task->status == "running") task->status = "error";
      }
      studio.finish_run(std::move(result));
    });
  });
  schedule_tick();
}

void Studio::route_approvals(runtime::LoopDeps& deps, const std::shared_ptr<RunLink>& link, const Event& stop) {
  using Command = runtime::LoopDeps::CommandApproval;
  using File = runtime::LoopDeps::FileApproval;
  const auto command = [&](const Command& ask) -> Command {
    if (!ask) return nullptr;
    return [ask, link, stop](const std::string& what, const std::string& reason) {
      return link->ask([=] { return ask(what, reason); }, stop);
    };
  };
  const auto file = [&](const File& ask) -> File {
    if (!ask) return nullptr;
    return [ask, link, stop](const std::string& path, const std::string& preview, const std::string& reason) {
      return link->ask([=] { return ask(path, preview, reason); }, stop);
    };
  };
  deps.request_command_approval = command(deps.request_command_approval);
  deps.request_confirmation = command(deps.request_confirmation);
  deps.request_file_write_approval = file(deps.request_file_write_approval);
  deps.request_file_delete_approval = file(deps.request_file_delete_approval);
}

void Studio::finish_run(zrt::WorkflowRunResult result) {
  run_active_ = false;
  run_result_ = std::move(result);
  notice_.clear();  // set while it ran ("Workflow continues"), so the result's own line shows
  if (in({Mode::running, Mode::confirm_cancel})) {
    mode_ = Mode::result;
    destructive_selected_ = false;
  }
  if (in({Mode::help, Mode::inspector}) && return_mode_ == Mode::running) return_mode_ = Mode::result;
  if (return_mode_ == Mode::running) return_mode_ = Mode::result;
  app_->invalidate();
}

void Studio::schedule_tick() {
  app_->after(tick_interval, [this] {
    if (!run_active_) return;
    ++tick_;
    app_->invalidate();
    schedule_tick();
  });
}

void run_zrt_ui(StudioOptions options) { Studio(std::move(options)).run(); }

}  // namespace qorvane::workflow::studio
