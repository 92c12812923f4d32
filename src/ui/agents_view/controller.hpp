#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/event.hpp"
#include "base/scope.hpp"
#include "runtime/agent_info.hpp"
#include "tui/application.hpp"
#include "tui/deliberate_keys.hpp"
#include "tui/text_input.hpp"
#include "ui/agents_view/transcript.hpp"

/// The full-screen view of every agent of one terminal: a roster, the transcript of the agent in focus, an input
/// line that talks to it, and the cards of what agents ask. It runs on a thread of its own while the REPL's main
/// thread may be in a turn.
namespace qorvane::ui::agents_view {

/// What the view needs from the program around it. Every member may be left empty; the view then does without.
struct ViewHost {
  std::string terminal_name = "term0";
  std::function<std::string(const std::string& terminal)> terminal_label;
  /// Hands a line to the REPL as dialogue for its current agent: whether it went, and what to tell the user.
  std::function<std::pair<bool, std::string>(const std::string& text)> repl_submit;
  /// Starts an idle employee's work. Refusals are answers.
  std::function<Outcome(const std::string& agent_id, const std::string& task)> start_assignment;
  /// When set, new work for idle agents is refused with this text.
  std::string execution_block_reason;
  /// The engine's shimmering label and the model the status line names.
  std::function<tui::Text(const std::string& label, Seconds elapsed)> shimmer;
  std::function<std::string()> live_model;
  std::function<std::string()> mode_label;
  /// Another terminal for tests; the process's own otherwise.
  std::optional<tui::Tty> tty;
};

/// One question of an agent, answered in the view.
struct ApprovalRequest {
  std::string id;
  std::string agent_id;
  std::string kind;  ///< command, write, delete or confirm
  std::string summary;
  std::string detail;
  std::string terminal_name;
  Event done;
  bool approved = false;
};
using ApprovalPtr = std::shared_ptr<ApprovalRequest>;

class AgentsModeController {
 public:
  explicit AgentsModeController(ViewHost host);
  ~AgentsModeController();
  AgentsModeController(const AgentsModeController&) = delete;
  AgentsModeController& operator=(const AgentsModeController&) = delete;

  /// Runs the view on this thread until it is left; afterwards every waiting question has been denied.
  void run();
  /// Leaves the view; safe from any thread.
  void exit();
  /// Asks for a frame; safe from any thread.
  void invalidate();
  /// The slash commands that the REPL runs once the view has closed; taking them empties the list.
  Strings take_pending_commands();

  /// Puts a question to the user and waits for the answer, from the asking agent's thread. False for a denial, also
  /// once the view has closed or the agent has stopped.
  bool request_approval(const std::string& agent_id, const std::string& kind, const std::string& summary,
                        const std::string& detail);
  void deny_pending_approvals(bool close, const std::string& reason);

  /// Fills the host's way of starting an employee's work, for a starter that needs the view itself.
  void set_assignment_starter(std::function<Outcome(const std::string& agent_id, const std::string& task)> start) {
    host_.start_assignment = std::move(start);
  }
  void begin_model_probe();
  /// From the probe's thread: the model ids the backend offers; an empty list claims nothing.
  void set_available_models(const Strings& ids);
  /// Focuses an agent; false when it is not one of this terminal's.
  bool select(const std::string& agent_id);

  std::string notice() const;
  /// The terminal whose agents are shown, for other threads.
  std::string shown_terminal() const;
  void set_notice(std::string text);

  /// For tests: the application, which draws a frame of any size and takes events without a terminal.
  tui::Application& application() { return *app_; }
  /// Runs the view's periodic work once: easing, theme and what it draws by. Returns when to run it again.
  std::chrono::milliseconds animate();

 private:
  struct Pane;
  struct Viewport {
    std::string agent_id;
    int start = 0;
    int count = 0;
    int total = 0;
    int content_width = 1;
    int width = 1;
    int height = 1;
  };
  struct Selection {
    std::string agent_id;
    std::pair<int, int> anchor;
    std::pair<int, int> head;
  };
  struct Hit {
    enum Kind { card, above, below, header } kind;
    std::string agent_id;
  };
  struct ButtonZone {
    int from;
    int to;
    std::string name;
  };

  // Roster.
  std::vector<runtime::AgentPtr> agents();
  std::string display_status(const runtime::AgentPtr& agent) const;
  bool working(const runtime::AgentPtr& agent) const;
  int unread(const std::string& agent_id);
  std::string current_task(const runtime::AgentPtr& agent) const;
  std::string work_verb(const runtime::AgentPtr& agent);
  Seconds working_elapsed(const runtime::AgentPtr& agent);
  Profile profile_of(const runtime::AgentPtr& agent) const;
  std::string label(const std::string& terminal) const;
  void cycle_agent(int delta);
  void cycle_terminal(int delta);
  int rail_page_size(int rows) const;
  std::vector<Fragments> rail_lines(int width, int height);
  /// The three rows of one agent's card.
  std::vector<Fragments> rail_card(const runtime::AgentPtr& agent, int width);
  void scroll_rail(int delta);
  void rail_mouse(const tui::Mouse& mouse);
  Fragments status_mark(const runtime::AgentPtr& agent);
  Fragments shimmer_fragments(const std::string& verb, Seconds elapsed) const;

  // Geometry.
  tui::Size size() const;
  int rail_width() const;
  int right_width() const;
  bool panel_shows() const;
  bool narrow() const;

  // Transcript.
  Pane& pane(const std::string& agent_id);
  const RowRefs& transcript_rows(const runtime::AgentPtr& agent, int width);
  std::optional<Row> live_status_row(const runtime::AgentPtr& agent, int width);
  Fragments status_fragments(const runtime::AgentPtr& agent, int width, bool context);
  std::vector<Fragments> transcript_lines(int width, int height);
  void paint_scrollbar(std::vector<Fragments>& rows, int total, int start) const;
  /// The jump-to-latest pill on the last row, while the pane does not follow.
  void paint_pill(std::vector<Fragments>& rows, int width, const Pane& state);
  std::vector<Fragments> empty_lines(int width, int height) const;
  Fragments animate_row(const Row& row) const;
  void scroll(int delta, bool smooth = true);
  int page_size() const;
  bool step_scroll_animation();
  void follow_latest();
  void scroll_to_bar(int y);
  void toggle_block(const std::string& agent_id, const std::string& key);
  std::optional<std::pair<std::pair<int, int>, std::pair<int, int>>> normalized_selection() const;
  std::string selected_text();
  bool copy_to_clipboard(const std::string& text);
  void transcript_mouse(const tui::Mouse& mouse);
  Strings mirror_lines(const runtime::AgentPtr& agent) const;
  void clear_row_cache();

  // Input and approvals.
  void submit();
  void dispatch(const std::string& raw);
  std::string input_action(const runtime::AgentPtr& agent) const;
  std::string resolve_agent(const std::string& reference) const;
  void send_to(const runtime::AgentPtr& target, const std::string& text);
  ApprovalPtr pending_approval() const;
  size_t approvals_waiting() const;
  bool closed_flag() const;
  /// Answers the card that was drawn, and only while it waits: false when it went (its agent stopped) and another
  /// took its place, which the answer was never given to.
  bool resolve_approval(bool approved);
  bool agent_has_approval(const std::string& agent_id) const;
  std::vector<Fragments> approval_rows(const ApprovalRequest& request, int width);
  void approval_mouse(const tui::Mouse& mouse);
  bool open_picker(const std::string& name);
  void request_command(Strings commands);

  // Title, footer and panel.
  std::vector<Fragments> title_lines(int width);
  void title_mouse(const tui::Mouse& mouse);
  std::optional<Fragment> toast() const;
  std::vector<std::pair<std::string, std::string>> hints();
  Fragments key_row(const std::vector<std::pair<std::string, std::string>>& pairs, int width) const;
  Fragments footer_line(int width);
  std::vector<Fragments> panel_lines(int width, int height);

  // The application.
  void bind_keys();
  void draw(const tui::Canvas& canvas);
  void draw_right(const tui::Canvas& canvas);
  void draw_prompt(const tui::Canvas& canvas);
  int prompt_height(int width) const;
  void on_event(const runtime::AgentUIEvent& event);
  /// Keys at a card: only a lone y or n answers it, and typing goes on in the input, where nothing of it is sent.
  bool screen_card_key(const tui::Key& key);
  void settle_card_key();
  void on_escape();
  void on_copy_key();
  void leave(const std::string& notice = {});

  ViewHost host_;
  std::string terminal_;
  std::unique_ptr<tui::Application> app_;
  tui::TextInput input_{true};
  std::string theme_signature_;

  // Read from other threads.
  mutable std::mutex mutex_;  ///< the notice, the model list and the terminal shown
  std::string shown_terminal_;
  std::string notice_;
  TimePoint notice_at_;
  std::optional<std::set<std::string>> model_ids_;
  enum class Probe { idle, running, done, failed } probe_ = Probe::idle;

  mutable std::mutex approval_mutex_;
  std::deque<ApprovalPtr> approvals_;
  bool closed_ = false;
  Strings pending_commands_;

  // The view's own thread.
  std::map<std::string, std::unique_ptr<Pane>> panes_;
  bool expand_all_ = false;
  std::optional<bool> profile_pinned_;
  bool overlay_ = false;
  bool narrow_list_mode_ = true;
  int rail_offset_ = 0;
  std::string selected_id_;
  std::vector<runtime::AgentPtr> last_agents_;
  Viewport viewport_;
  std::optional<Selection> selection_;
  std::optional<std::string> drag_;   ///< "pill", "bar" or "select"
  std::optional<std::string> hover_;  ///< "rail:<id>", "block:<key>", "bar", "title:<button>", "button:yes|no"
  std::optional<std::tuple<int, int, int>> pill_;
  std::map<int, Hit> rail_hits_;
  std::vector<ButtonZone> title_hits_;
  std::vector<std::tuple<int, int, int, bool>> button_hits_;
  tui::Size size_;
  int rows_on_screen_ = 0;  ///< 0 until the first frame, whose size then stands
  std::string card_drawn_;  ///< the approval whose card was drawn last, whose keys `card_keys_` judges
  tui::DeliberateKeys card_keys_;
  tui::DeliberateClicks card_clicks_;
  tui::DeliberateClicks title_clicks_;  ///< the title's buttons, which leave the view for a picker
};

/// Whether an event of this kind calls for the user's attention: it counts as unread until seen.
bool needs_attention(std::string_view event_type);

}  // namespace qorvane::ui::agents_view
