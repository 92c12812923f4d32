#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/event.hpp"
#include "base/json.hpp"
#include "runtime/loop_deps.hpp"
#include "tui/application.hpp"
#include "tui/deliberate_keys.hpp"
#include "tui/text_input.hpp"
#include "workflow/studio/session.hpp"
#include "workflow/zrt/runner.hpp"

/// The Workflow Studio: a full-screen editor of a ZRT workflow as an outline of agents and tasks, with an
/// inspector, forms, a command palette, and runs through the ZRT runner that mark the outline as they go.
namespace qorvane::workflow::studio {

struct StudioOptions {
  /// The header's name for a new session; a loaded session keeps its own.
  std::string root_name = "primary";
  runtime::DepsPtr deps;
  Json session_data = Json::object();
  /// The agent whose children the run's agents become, and under which its events are published.
  std::string parent_id;
  std::string terminal = "term0";
  std::optional<ZrtSession> initial;
  std::optional<tui::Tty> tty;
  /// Runs a file; the ZRT runner unless a test gives another.
  std::function<zrt::WorkflowRunResult(const std::string& path, const zrt::RunOptions&)> runner;
};

/// Shows the Studio until it closes. A run still going then is stopped.
void run_zrt_ui(StudioOptions options);

enum class Mode {
  navigation,
  help,
  inspector,
  add_task,
  add_agent,
  edit,
  save,
  command,
  confirm_delete,
  confirm_cancel,
  confirm_close,  ///< leaving with changes that were never saved
  running,
  result
};

/// The screen and all its state. Every member is used on the application's thread; the run's thread reaches it
/// only through posted calls.
class Studio {
 public:
  explicit Studio(StudioOptions options);
  Studio(const Studio&) = delete;
  Studio& operator=(const Studio&) = delete;
  ~Studio();

  void run();
  tui::Application& app() { return *app_; }

  Mode mode() const { return mode_; }
  const ZrtSession& session() const { return session_; }
  const std::string& error() const { return error_; }
  const std::string& notice() const { return notice_; }
  bool run_active() const { return run_active_; }
  /// Set when the Studio closes; the run's abort signal.
  const Event& stop_signal() const { return stop_; }

 private:
  struct RunLink;
  struct Undo {
    ZrtSession session;
    int revision = 0;
  };

  // Keys and modes.
  void bind_keys();
  void edit_selected();
  void undo_key();
  void run_key();
  /// Help or the inspector, over the mode it returns to.
  void open_pane(Mode pane);
  bool in(std::initializer_list<Mode> modes) const;
  bool selection_mode() const;
  bool design_mode() const;
  bool input_mode() const;
  bool confirm_mode() const;
  void back();
  void close();
  /// Closes at once when everything is saved; otherwise asks first.
  void leave();
  void on_escape();
  void open_form(Mode form, std::string text = {});
  void move_selection(int delta);
  void scroll(int delta);
  void toggle_collapse();
  void submit();
  void submit_form(const std::string& text);
  void submit_command(const std::string& text);
  void handle_slash(const std::string& text);
  void answer(bool destructive);
  void ask_delete();

  // Edits.
  const OutlineRow* selected_row();
  const OutlineRow* target_row();
  void record_edit();
  /// Writes the session to `name` (".zrt" added where it is missing); the notice to show, or why it failed.
  Outcome save_to(const std::string& name);
  EditOutcome remove_selected();
  EditOutcome undo_delete();
  /// An outcome's message as the notice, or as the error when it changed nothing.
  void show(const EditOutcome& outcome);

  // Runs.
  void start_run();
  void finish_run(zrt::WorkflowRunResult result);
  /// The run's questions to the user are put while the screen is given back.
  static void route_approvals(runtime::LoopDeps& deps, const std::shared_ptr<RunLink>& link, const Event& stop);
  void schedule_tick();

  // Drawing.
  void draw(const tui::Canvas& canvas);
  const std::vector<OutlineRow>& rows();
  const Strings& validation();
  int visible_height() const;
  void draw_outline(const tui::Canvas& canvas);
  void draw_help(const tui::Canvas& canvas);
  void draw_scrollbar(const tui::Canvas& canvas, int total, int visible, int top);
  void draw_inspector(const tui::Canvas& canvas);
  void draw_inspector_rows(const tui::Canvas& canvas, const std::vector<tui::Text>& lines);
  /// The scroll top of the pane that has the focus.
  int& focused_top() { return mode_ == Mode::inspector ? inspector_top_ : scroll_top_; }
  void draw_actions(const tui::Canvas& canvas);
  void draw_form(const tui::Canvas& canvas);
  void draw_question(const tui::Canvas& canvas);
  /// A question's keys: a lone key answers it, and what is typed there opens the command line with it, unsent.
  bool screen_question_key(const tui::Key& key);
  void settle_question_key();
  /// The outline's keys: one that only moves acts at once; one that acts waits to stand alone; a sentence typed
  /// here, or on from before the Studio appeared, opens the command line with it, unsent.
  bool screen_outline_key(const tui::Key& key);
  void settle_outline_key();
  void act_held(const tui::Key& key);
  void keep_typing(std::string text);
  /// The first Enter in a command line that typing opened ends the sentence and applies nothing.
  bool typed_line_key(const tui::Key& key);
  void open_question();
  void close_question();
  /// Its items, of which a narrow screen leaves out whole ones from the right.
  std::vector<tui::Text> header() const;
  tui::Text pane_heading() const;
  tui::Text status_row();
  std::string target_label(const OutlineRow* row) const;

  StudioOptions options_;
  ZrtSession session_;
  std::unique_ptr<tui::Application> app_;
  tui::TextInput field_;

  Mode mode_ = Mode::navigation;
  Mode return_mode_ = Mode::navigation;
  std::optional<OutlineRow> target_;
  bool destructive_selected_ = false;
  int tick_ = 0;
  bool run_active_ = false;
  std::string error_, notice_;
  int scroll_top_ = 0;
  /// The inspector scrolls on its own while it has the focus; its rows in all, as last drawn.
  int inspector_top_ = 0, inspector_rows_ = 0;
  std::optional<zrt::WorkflowRunResult> run_result_;
  Event stop_;
  int total_rows_ = 0, visible_rows_ = 0;
  Event runner_done_;
  bool runner_started_ = false;
  std::shared_ptr<RunLink> link_;
  TasksByStep bound_;
  KeySet collapsed_;
  int selected_ = 0;
  int revision_ = 0, saved_revision_ = 0;
  std::optional<Undo> undo_;
  struct {
    int revision = -1;
    KeySet collapsed;
    std::vector<OutlineRow> rows;
  } outline_cache_;
  struct {
    int revision = -1;
    Strings errors;
  } validation_cache_;
  tui::Size size_{80, 24};
  bool question_open_ = false;
  tui::DeliberateKeys question_keys_;
  tui::ScreenKeys outline_keys_;
  std::optional<int> held_on_;  ///< the row selected as a held key was pressed
  bool typed_line_ = false;     ///< the command line holds a sentence that typing put there
};

/// The class names of the Studio's looks with their styles.
std::vector<std::pair<std::string, std::string>> studio_style_table();

}  // namespace qorvane::workflow::studio
