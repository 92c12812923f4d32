#include "ui/input_reader.hpp"

#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "safety/private_lines.hpp"
#include "safety/secret_guard.hpp"
#include "terminal/arbiter.hpp"
#include "tui/application.hpp"
#include "tui/deliberate_keys.hpp"
#include "tui/fit.hpp"
#include "tui/symbols.hpp"
#include "ui/habits.hpp"
#include "ui/plain_input.hpp"
#include "ui/seams.hpp"
#include "ui/status_cache.hpp"
#include "ui/turn_region.hpp"

namespace qorvane::ui {
namespace {

using terminal::Key;
using tui::console;

enum class Answering { no, plain, secret };
std::atomic<Answering> answering = Answering::no;

/// Why a line may not go to the model; empty when it may. During a turn a slash command is only text, key and all.
std::string objection_to(const std::string& line) {
  if (!safety::is_private_command(line)) return safety::input_error(line);
  return "Message not sent: this command is private. Enter it at the prompt once the turn has ended.";
}

/// Hands a typed line to the turn. False when the line stays with the user.
bool queue_supplementary(const ReaderOptions& options, std::string_view typed) {
  const std::string line = trim(typed);
  if (line.empty()) return false;
  if (const std::string refusal = objection_to(line); !refusal.empty()) {
    console().print(tui::Text(refusal, "yellow"), {.urgent = true});
    return false;
  }
  if (const auto answer = habit_answer(line, HabitPlace::turn)) {
    console().print(tui::Text(*answer, "dim"), {.urgent = true});
    return true;
  }
  if (const Strings words = split_words(line, 1); to_lower(words[0]) == "/progress" && options.on_progress) {
    options.on_progress(words.size() > 1 ? words[1] : "");
    return true;
  }
  const auto region = AppendInput::current();
  if (!(region ? region->submit(*options.queue, line) : options.queue->push(line))) {
    console().print("[error]Supplementary instruction queue is full.[/]", {.urgent = true});
    return false;
  }
  set_run_input_state(RunInputState::queued);
  console().print_format("[accent.dim]{}[/] [muted]Queued instruction: {}[/]", tui::symbols::ARROW_RR,
                         tui::crop_cells(line, 80, tui::Crop::middle));
  return true;
}

/// The line being typed: shown by the region when there is one, else echoed unless it is a program's.
class Draft {
 public:
  explicit Draft(bool for_program) : for_program_(for_program) {}

  const std::string& text() const { return text_; }

  void add(const std::string& more) {
    echo(more);
    text_ += more;
    publish();
  }

  void keep_first(size_t bytes) {
    echo(repeat("\b \b", static_cast<size_t>(cell_width(std::string_view(text_).substr(bytes)))));
    text_.resize(bytes);
    publish();
  }

  /// Hands an unsent line of the person's to whatever reads the keyboard next, when no region keeps it: the prompt
  /// opens with it. A line typed for a program stays the program's.
  void hand_back() {
    if (!region_ && !for_program_ && answering == Answering::no) tui::keep_typed(std::exchange(text_, {}));
  }

  /// Leaves the text where it stands on the screen, and starts anew below it.
  std::string finish_line() {
    if (!region_ && shown()) tui::screen().write("\n");
    return std::exchange(text_, {});
  }

 private:
  /// A program's question that is being answered shows its answer; any other line typed for a program stays
  /// unseen, as the program may not show it (a password, say).
  bool shown() const { return answering == Answering::plain || (answering == Answering::no && !for_program_); }

  void echo(std::string_view bytes) const {
    if (!region_ && shown()) tui::screen().write(bytes);
  }

  void publish() const {
    if (region_ && answering == Answering::no) region_->set_draft(text_);
  }

  const bool for_program_;
  std::shared_ptr<AppendInput> region_ = AppendInput::current();
  std::string text_ = region_ ? region_->draft_text() : "";
};

void submit(const ReaderOptions& options, Draft& draft) {
  if (answering != Answering::no) {
    options.queue->push(draft.finish_line());
  } else if (options.to_program) {
    options.to_program(draft.finish_line());
  } else if (!draft.text().empty()) {
    const std::string line = draft.finish_line();
    const bool stays = !queue_supplementary(options, line) && AppendInput::current();
    draft.add(stays ? line : "");
  }
}

/// The stop is the model's: the line being typed stays the person's, and the next prompt opens with it. What was
/// typed for a program goes with the program.
void interrupt(const ReaderOptions& options, Draft& draft) {
  if (options.to_program || answering != Answering::no) draft.keep_first(0);
  if (options.interrupt.is_set()) return;
  console().print_format("\n[dim]{}[/]", options.interrupt_hint);
  options.interrupt.set();
}

void apply_key(const ReaderOptions& options, Draft& draft, const Key& key) {
  if (!key.text.empty()) return draft.add(key.text);
  if (key.name == "enter") return submit(options, draft);
  if (key.name == "escape") return interrupt(options, draft);
  if (key.name == "ctrl+l") return tui::screen().redraw();
  if (to_lower(key.name) != "alt+p") return draft.keep_first(terminal::kept_after(key, draft.text()));
  if (answering == Answering::no && options.on_progress) options.on_progress("");
}

std::optional<terminal::TerminalSession> take_terminal(const Event& stop) {
  for (const Deadline patience(30s); !patience.expired();) {
    try {
      return terminal::hold("bg-input", {.timeout = 250ms});
    } catch (const terminal::TerminalBusy&) {
      if (stop.is_set()) return std::nullopt;
    }
  }
  console().print(
      "\n[yellow]Esc is unavailable for this turn: another prompt is holding the terminal. Press Ctrl+C twice quickly "
      "to force exit.[/]");
  return std::nullopt;
}

/// True when the user asked for the Agents view.
bool read_keys(const ReaderOptions& options, const Event& stop) {
  auto keys = take_terminal(stop);
  Draft draft(options.to_program != nullptr);
  // What was typed on the heels of the prompt's Enter is the first input of this.
  if (keys) {
    for (const Key& key : tui::take_typeahead()) apply_key(options, draft, key);
  }
  const ScopeExit kept([&] { draft.hand_back(); });
  while (keys) {
    const auto key = keys->read_key({}, stop);
    if (!key || key->name == "eof") break;
    if (to_lower(key->name) == "alt+a") return true;
    apply_key(options, draft, *key);
  }
  return false;
}

void read_lines(const ReaderOptions& options, const Event& stop) {
  for (PlainLine line; (line = read_plain_line(stop)).end == PlainLine::End::line;) {
    queue_supplementary(options, line.text);
  }
}

/// Visits the Agents view and returns once it has closed. The view holds the keyboard until then, even when the turn
/// ends meanwhile: leaving earlier would hand the terminal back to its earlier modes under the view.
void visit_agents_view(const Event& stop) {
  const Event closed;
  const auto region = AppendInput::current();
  if (region) region->pause();
  if (seams().agents_view->open([closed] { closed.set(); })) closed.wait();
  if (region && !stop.is_set()) region->resume();
}

/// Keeps the reader's thread running exactly while it is wanted and not paused.
class Reader {
 public:
  ScopeExit start(ReaderOptions options) {
    const std::lock_guard lock(mutex_);
    if (options_) return {};
    options_ = std::move(options);
    // The open Agents view has the keyboard; the reader starts once it closes, if still wanted then.
    awaits_view_ = seams().agents_view->is_open();
    return settle_until([this] {
      options_.reset();
      awaits_view_ = false;
    });
  }

  void view_closed() {
    const std::lock_guard lock(mutex_);
    if (!std::exchange(awaits_view_, false)) return;
    settle();
  }

  ScopeExit pause() {
    const std::lock_guard lock(mutex_);
    ++pauses_;
    return settle_until([this] { --pauses_; });
  }

 private:
  struct Running {
    Event stop;
    Event ended;
  };

  ScopeExit settle_until(std::function<void()> undo) {
    settle();
    return ScopeExit([this, undo = std::move(undo)] {
      const std::lock_guard lock(mutex_);
      undo();
      settle();
    });
  }

  void settle() {
    const bool wanted = options_ && pauses_ == 0 && !awaits_view_;
    if (wanted == running_.has_value()) return;
    wanted ? launch() : halt();
    set_run_input_state(wanted ? RunInputState::running : RunInputState::idle);
    if (const auto region = AppendInput::current()) wanted ? region->resume() : region->pause();
  }

  void launch() {
    const Event stop;
    running_ = {stop, run_in_background("bg-input-reader", [options = *options_, stop] {
                  if (!terminal::is_interactive()) return read_lines(options, stop);
                  while (read_keys(options, stop)) visit_agents_view(stop);
                })};
  }

  void halt() {
    running_->stop.set();
    running_->ended.wait_for(1500ms);
    running_.reset();
  }

  std::mutex mutex_;
  std::optional<ReaderOptions> options_;
  bool awaits_view_ = false;
  int pauses_ = 0;
  std::optional<Running> running_;
};

Reader reader;

}  // namespace

ScopeExit start_input_reader(ReaderOptions options) { return reader.start(std::move(options)); }

ScopeExit start_command_reader(std::shared_ptr<BlockingQueue<std::string>> answers, const Event& stop,
                               std::shared_ptr<terminal::TypedLines> typed) {
  // Piped lines are the next commands, not answers to this one.
  if (!terminal::is_interactive()) return {};
  return reader.start({.queue = std::move(answers),
                       .interrupt = stop,
                       .interrupt_hint = "Esc received - stopping the command and reclaiming the terminal.",
                       .to_program = [typed](const std::string& line) { typed->push(line); }});
}

ScopeExit pause_input_reader() { return reader.pause(); }

void agents_view_closed() { reader.view_closed(); }

ScopeExit answer_mode(bool secret) {
  answering = secret ? Answering::secret : Answering::plain;
  return ScopeExit([] { answering = Answering::no; });
}

}  // namespace qorvane::ui
