/*
 * An event loop on one thread: `run` enters raw mode, draws a first frame, then alternates between
 * painting when due and waiting for input, timers or posted work. Bytes pass through the key
 * parser and become events, which go to the key bindings or to the mouse handling of the last
 * frame. Other threads change nothing in the loop directly; they set atomics or push work, then
 * set `wake`. Keys read but not used when an application ends go into a queue that the whole
 * process shares, where the next one finds them.
 */
#include "tui/application.hpp"

#include <unistd.h>

#include <csignal>

#include "base/fd.hpp"
#include "base/queue.hpp"
#include "base/signals.hpp"
#include "tui/console.hpp"
#include "tui/deliberate_keys.hpp"
#include "tui/raw_mode.hpp"

namespace qorvane::tui {
namespace {

constexpr std::string_view ask_cursor_position = "\x1b[6n";

BlockingQueue<Key>& typeahead() {
  static BlockingQueue<Key> keys;
  return keys;
}

struct Timer {
  Seconds delay;
  bool repeats = false;
  std::function<void()> action;
  // Uses `delay`, so it must stay declared after it. A timer added during a run thereby counts
  // from now; `run` sets it again for those added earlier.
  TimePoint due = Clock::now() + delay;
};

}  // namespace

struct Application::Loop {
  Loop(AppOptions given, std::function<void(const Canvas&)> drawer)
      : options(std::move(given)),
        draw(std::move(drawer)),
        own_screen(options.tty ? std::make_unique<Screen>(options.tty->output) : nullptr),
        output(own_screen ? *own_screen : screen()),
        input(options.tty ? options.tty->input : STDIN_FILENO),
        viewport(output, options.full_screen),
        parser(options.escape_gap) {}

  void render(Size size) {
    const auto theme = console().theme();
    frame = {.grid = Grid(size.columns, options.full_screen ? size.rows : 0)};
    draw(Canvas(frame, size, options.styles, *theme));
  }

  Size size() const { return options.stated_size ? stated_terminal_size(STDOUT_FILENO) : output.size(); }

  void paint() {
    const bool was_resized = resized.is_set();
    // Cleared before the size is read, so a resize that arrives during the drawing sets it again
    // and brings another frame.
    if (was_resized) resized.clear();
    render(size());
    const ColorDepth depth = own_screen ? detect_color_depth(output.fd()) : console().color_depth();
    output.update(viewport, [&] {
      if (was_resized && options.full_screen) viewport.clear();
      // Only the grid moves out; the rest of `frame` stays behind to dispatch mouse events against
      // what was drawn.
      viewport.grid = std::move(frame.grid);
      viewport.depth = depth;
      viewport.mouse = options.mouse;
    });
  }

  void handle(const InputEvent& event) {
    wanted = true;
    if (const auto* key = std::get_if<Key>(&event)) {
      if (!key->text.empty()) note_typing();
      // Unless the application binds it, Ctrl+L draws it afresh where it stands, over whatever else wrote there.
      if (key->name == "ctrl+l" && !keys.binds(key->name)) {
        return options.full_screen ? output.update(viewport, [this] { viewport.clear(); }) : output.redraw();
      }
      keys.dispatch(*key);
    } else if (const auto* report = std::get_if<CursorReport>(&event)) {
      place_mouse(report->row);
    } else if (options.full_screen || !running) {
      frame.dispatch(std::get<Mouse>(event));
    } else {
      // Only the terminal knows where on the screen an inline frame lies.
      unplaced_mouse.push_back(std::get<Mouse>(event));
      // Only the first waiting event asks. Those that follow before the report arrives are placed
      // by the same answer.
      if (unplaced_mouse.size() == 1) output.control(ask_cursor_position);
    }
  }

  void place_mouse(int cursor_screen_row) {
    int top = 0;
    // If the terminal reports row 20 and the cursor is on row 3 of the frame, the frame starts at
    // row 17, and a click at 18 lands on its row 1.
    output.update(viewport, [&] { top = cursor_screen_row - viewport.cursor_row(); });
    for (Mouse mouse : std::exchange(unplaced_mouse, {})) {
      mouse.y -= top;
      frame.dispatch(mouse);
    }
  }

  /// Keys after the one that ended the application are kept for the next.
  void handle_all(const std::vector<InputEvent>& events, TimePoint at = Clock::now()) {
    read_at = at;
    for (const InputEvent& event : events) {
      // Tested anew for each event, because handling one may end the application halfway through a
      // read. Later keys are then kept, unless the input is a separate terminal; mouse events are
      // dropped.
      if (!exiting) {
        handle(event);
      } else if (const auto* key = std::get_if<Key>(&event); key && !options.tty) {
        typeahead().push(*key);
      }
    }
  }

  void run_due_timers() {
    const TimePoint now = Clock::now();
    // The actions are collected before any runs, since an action may add a timer and so reallocate
    // the vector being looped over.
    std::vector<std::function<void()>> due;
    for (Timer& timer : timers) {
      if (timer.due > now) continue;
      // A one-shot timer gives its action away, and the null left behind marks it for removal
      // below.
      due.push_back(timer.repeats ? timer.action : std::exchange(timer.action, nullptr));
      // Counted from now, not from the missed time: a one-second timer that is five seconds late
      // runs once, not five times.
      timer.due = now + timer.delay;
    }
    std::erase_if(timers, [](const Timer& timer) { return !timer.action; });
    for (const auto& action : due) {
      if (exiting) continue;
      action();
      if (options.timers_redraw) wanted = true;
    }
  }

  // The earliest of the next allowed frame, the end of the parser's patience and the first timer;
  // no value means waiting until input or a wake. With 30ms of patience, an Esc read 10ms ago and
  // a timer due in 500ms, the wait is 20ms.
  std::optional<Seconds> time_to_wait() const {
    std::optional<TimePoint> next;
    if (wanted) next = last_paint + options.min_frame_gap;
    if (const auto patience = parser.patience())
      next = std::min(next.value_or(last_input + *patience), last_input + *patience);
    for (const Timer& timer : timers) next = std::min(next.value_or(timer.due), timer.due);
    return next ? std::optional(std::max<Seconds>(*next - Clock::now(), 0s)) : std::nullopt;
  }

  /// Waits for something to happen and acts on it. False at the end of the input.
  bool step(const Event& attention) {
    // The first wait may end because of `attention` alone, so the input is checked once more
    // without waiting.
    const bool readable = wait_readable(input, time_to_wait(), attention) || wait_readable(input, 0s);
    // Must come before the flags and the queue are read. Cleared afterwards, it could wipe out a
    // wake that came in between, and that request would lie until something else happened.
    wake.clear();
    if (requested.exchange(false) || resized.is_set()) wanted = true;
    if (readable && !exiting) {
      const auto bytes = read_some(input);
      if (!bytes) return false;
      last_input = Clock::now();
      handle_all(parser.feed(*bytes), last_input);
    } else if (const auto patience = parser.patience(); patience && elapsed_since(last_input) >= *patience) {
      handle_all(parser.flush(), last_input);
    }
    // What was typed shows before the posted work runs, which may take a while (what a start left for after its
    // first frame).
    std::vector<std::function<void()>> work = posted.drain();
    if (!work.empty() && !exiting) paint_if_due();
    for (const auto& each : work) {
      each();
      wanted = true;
    }
    run_due_timers();
    return true;
  }

  /// What waits already, without waiting for more.
  void take_typed() {
    // Keys left by an earlier application were typed before the bytes still waiting on the input,
    // so they go first. They belong to standard input, hence not to a separate terminal.
    if (!options.tty) {
      const std::vector<Key> typed = take_typeahead();
      handle_all({typed.begin(), typed.end()});
    }
    if (!wait_readable(input, 0s)) return;
    if (const auto bytes = read_some(input)) {
      last_input = Clock::now();
      handle_all(parser.feed(*bytes), last_input);
    }
  }

  /// Draws when something asked for it and the least gap since the last frame has passed.
  void paint_if_due() {
    // When the gap has not passed, `wanted` stays set, and `time_to_wait` ends the next wait once
    // it has.
    if (!wanted || Clock::now() < last_paint + options.min_frame_gap) return;
    wanted = false;
    last_paint = Clock::now();
    paint();
  }

  bool run(const Event& stop) {
    running = true;
    raw_mode.emplace(input);
    // The handler holds copies of the two events, which share their state with the loop's own, so
    // it needs no pointer to the loop.
    const ScopeExit watch = watch_signal(SIGWINCH, [resized = resized, wake = wake] {
      resized.set();
      wake.set();
    });
    // Declared after `watch`, so it runs first, and on an exception as well.
    const ScopeExit cleanup([this] { finish(); });
    for (Timer& timer : timers) timer.due = Clock::now() + timer.delay;
    if (options.typed_first) take_typed();
    paint();
    last_paint = Clock::now();
    wanted = false;
    // Added only after the first paint, so the viewport already holds a frame when the screen
    // takes it on.
    output.add(viewport);
    if (!options.tty) {
      const std::vector<Key> typed = take_typeahead();
      handle_all({typed.begin(), typed.end()});
    }

    const Event attention = Event::any_of({wake, stop});
    bool input_open = true;
    while (input_open && !exiting && !stop.is_set()) {
      paint_if_due();
      input_open = step(attention);
    }
    // Set before the last paint so that `draw` can tell the frame that stays behind from a live
    // one.
    done = true;
    if (!options.full_screen && !options.erase_when_done) paint();
    return input_open;
  }

  // The viewport leaves the screen while raw mode still holds. Resetting `exiting` last allows
  // another run, and `posted` is left alone so that work still queued runs in the next one.
  void finish() {
    output.remove(viewport, [this] { return options.erase_when_done ? viewport.withdraw() : viewport.leave(); });
    raw_mode.reset();
    timers.clear();
    unplaced_mouse.clear();
    done = false;
    exiting = false;
    running = false;
  }

  AppOptions options;
  std::function<void(const Canvas&)> draw;
  KeyBindings keys;

  // Must be declared before `output`, which may refer to it, and `output` before `viewport`, which
  // is built from it.
  std::unique_ptr<Screen> own_screen;
  Screen& output;
  int input;
  std::optional<RawMode> raw_mode;
  Viewport viewport;
  Frame frame;

  KeyParser parser;
  TimePoint last_input;
  TimePoint read_at;  ///< of the events being handled
  TimePoint last_paint;
  bool wanted = false;  ///< a frame is due
  std::vector<Mouse> unplaced_mouse;
  std::vector<Timer> timers;
  bool done = false;

  // What other threads reach.
  Event wake;
  Event resized;
  BlockingQueue<std::function<void()>> posted;
  std::atomic<bool> requested = false;
  std::atomic<bool> running = false;
  std::atomic<bool> exiting = false;
};

Application::Application(AppOptions options, std::function<void(const Canvas&)> draw)
    : loop_(std::make_unique<Loop>(std::move(options), std::move(draw))) {}

// Defined here because `unique_ptr` needs the complete `Loop` to destroy it, and the header only
// declares that type.
Application::~Application() = default;

KeyBindings& Application::keys() { return loop_->keys; }

bool Application::run(const Event& stop) { return loop_->run(stop); }

void Application::exit() {
  // A copy: the application may be gone as soon as its thread has seen the flag.
  const Event wake = loop_->wake;
  // Set before the wake, so that the loop finds the flag when it wakes.
  loop_->exiting = true;
  wake.set();
}

bool Application::running() const { return loop_->running; }

bool Application::done() const { return loop_->done; }

void Application::invalidate() {
  // An atomic of its own, because `wanted` is plain and belongs to the loop's thread, which turns
  // the one into the other in `step`.
  loop_->requested = true;
  loop_->wake.set();
}

void Application::control(std::string_view sequence) { loop_->output.control(sequence); }

void Application::post(std::function<void()> work) {
  // Queued before the wake; the other way round, the loop could wake, find nothing and sleep again
  // with the work still waiting.
  loop_->posted.push(std::move(work));
  invalidate();
}

void Application::after(Seconds delay, std::function<void()> action) {
  loop_->timers.push_back({delay, false, std::move(action)});
}

void Application::every(Seconds interval, std::function<void()> action) {
  loop_->timers.push_back({interval, true, std::move(action)});
}

Size Application::size() const { return loop_->size(); }

void Application::set_styles(StyleSheet styles) { loop_->options.styles = std::move(styles); }

void Application::set_mouse(MouseMode mode) { loop_->options.mouse = mode; }

void Application::clear_screen() {
  loop_->output.update(loop_->viewport, [this] { loop_->viewport.clear(); });
}

void Application::suspend(const std::function<void()>& work) {
  const ScopeExit hidden = loop_->output.suspend();
  loop_->raw_mode.reset();
  // Destroyed before `hidden`, so raw mode is back by the time the screen resumes.
  const ScopeExit raw_again([this] { loop_->raw_mode.emplace(loop_->input); });
  work();
}

Frame Application::render(Size size) {
  loop_->render(size);
  return loop_->frame;
}

TimePoint Application::read_at() const { return loop_->read_at; }

void Application::feed(const InputEvent& event, std::optional<TimePoint> read_at) {
  loop_->read_at = read_at.value_or(Clock::now());
  loop_->handle(event);
}

void Application::run_timers() { loop_->run_due_timers(); }

std::vector<Key> take_typeahead() { return typeahead().drain(); }

void add_typeahead(Key key) { typeahead().push(std::move(key)); }

bool drop_typeahead(std::string_view name) {
  // Drains the queue and pushes the remaining keys back in their old order.
  std::vector<Key> keys = take_typeahead();
  const bool found = std::erase_if(keys, [&](const Key& key) { return key.name == name; }) > 0;
  for (Key& key : keys) typeahead().push(std::move(key));
  return found;
}

void discard_typeahead() {
  take_typeahead();
  // `TCIFLUSH` drops what the terminal has received but nobody has read, which the queue above
  // does not hold.
  tcflush(STDIN_FILENO, TCIFLUSH);
}

}  // namespace qorvane::tui
