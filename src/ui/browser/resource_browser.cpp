/*
 * Runs the browser on the terminal: it draws the model, routes keys to it and runs the assistant
 * on a background thread. Keys pass screen_key first, which may hold one back to learn whether it
 * is a command or the start of typed text; those it lets through reach the bindings. A worker's
 * result is posted back to the application, so that the model is not changed from the worker's
 * thread.
 */
#include "ui/browser/resource_browser.hpp"

#include "base/data.hpp"
#include "base/locked.hpp"
#include "base/thread.hpp"
#include "tui/console.hpp"
#include "ui/browser/views.hpp"

namespace qorvane::ui {
namespace {

using tui::Canvas;
using tui::Text;

constexpr Seconds min_refresh_interval = 200ms;
constexpr Seconds worker_grace = 3s;
constexpr int page_step = 10;

void draw_pane(const Canvas& canvas, BrowserModel& model, Pane pane) {
  const auto parts = canvas.split_rows({{.cells = 1}, {.weight = 1}});
  parts[0].filled("class:pane.header").put({0, 0}, pane_header(model, pane));
  (pane == Pane::list ? draw_list : draw_detail)(parts[1], model);
}

void draw_body(const Canvas& canvas, BrowserModel& model) {
  // The narrow layout shows one pane, picked by the mode. The wide one shows both, and there focus
  // only decides which of them gets the keys.
  if (!model.is_wide()) return draw_pane(canvas, model, model.mode);
  const auto parts = canvas.split_columns({{.weight = 38}, {.cells = 1}, {.weight = 62}});
  draw_pane(parts[0], model, Pane::list);
  for (int y = 0; y < canvas.height(); ++y) parts[1].put({0, y}, "│", "class:border");
  draw_pane(parts[2], model, Pane::detail);
}

/// Esc closes the innermost thing that is open.
void escape(BrowserModel& model) {
  if (model.help_open) {
    model.toggle_help();
  } else if (model.assistant_active) {
    model.leave_assistant();
  } else if (model.search_active) {
    model.cancel_search();
  } else if (!model.detail.query().empty()) {
    model.detail.find("");
  } else if (model.in_narrow_detail()) {
    model.back_to_list();
  } else {
    model.close();
  }
}

}  // namespace

/// What the browser shares with the assistant's thread, which may outlive it.
struct ResourceBrowser::Worker {
  Locked<ResourceBrowser*> browser;  ///< null once the run has ended
  Event finished;
};

// model_ must be constructed before app_, whose settings read the model's options.
ResourceBrowser::ResourceBrowser(BrowserOptions options)
    : model_(std::move(options)),
      app_({.full_screen = true,
            .mouse = tui::MouseMode::buttons,
            .styles = tui::StyleSheet::from_json(data_json("ui/browser_styles.json")),
            .tty = model_.options.tty,
            .stated_size = true},
           [this](const Canvas& canvas) { draw(canvas); }) {
  model_.on_close = [this] { app_.exit(); };
  // Later bindings win over earlier ones, so the order matters: an action on "p" takes that key
  // from the navigation.
  bind_navigation();
  bind_commands();
  bind_actions();
}

ResourceBrowser::~ResourceBrowser() { stop_assistant(); }

void ResourceBrowser::start() {
  // The size comes first, as it decides whether reload also loads a detail.
  model_.resize(app_.size());
  model_.reload();
  if (on_loaded) on_loaded();
  if (model_.options.refresh_interval <= 0s) return;
  app_.every(std::max(model_.options.refresh_interval, min_refresh_interval), [this] {
    model_.refresh_live();
    if (on_loaded) on_loaded();
  });
}

UIOutcome ResourceBrowser::run() {
  // Runs on every way out, including an exception. The destructor calls stop_assistant again,
  // which then finds no worker and returns.
  const ScopeExit stop([this] { stop_assistant(); });
  try {
    start();
    app_.run();
  } catch (const Interrupted&) {
    return {};
  }
  return model_.outcome;
}

void ResourceBrowser::draw(const Canvas& screen) {
  // A new terminal size reaches the model here, before the panes are laid out by it.
  model_.resize({screen.width(), screen.height()});
  const BrowserOptions& options = model_.options;
  const auto parts = screen.filled("class:root")
                         .split_rows({{.cells = 1},
                                      {.cells = model_.search_active ? 1 : 0},
                                      {.weight = 1},
                                      {.cells = options.assistant_handler ? 1 : 0},
                                      {.cells = 1}});
  parts[0].filled("class:header").put({0, 0}, browser_header(model_));
  const Text search_prompt(model_.search_scope == Pane::list ? "  Filter list  " : "  Find in detail  ",
                           "class:search.prompt");
  model_.search.draw(parts[1].filled("class:search"), search_prompt, model_.search_active);
  draw_body(parts[2], model_);
  model_.assistant.draw(parts[3].filled("class:assistant"), assistant_prompt(model_), model_.assistant_active);
  parts[4]
      .filled("class:footer")
      .sub({0, 0, screen.width() - 1, 1})
      .put({0, 0}, footer ? footer(screen.width()) : browser_footer(model_));
}

void ResourceBrowser::bind_navigation() {
  tui::KeyBindings& keys = app_.keys();
  const auto browsing = [this] { return model_.browsing(); };
  const auto in_detail = [this] { return model_.browsing() && model_.detail_active(); };
  const auto mover = [this](int delta) {
    return [this, delta] {
      model_.detail_active() ? model_.detail.move(delta) : model_.select(model_.selected() + delta);
    };
  };
  // Half the range, so that adding it to the selected index cannot overflow; select then clamps
  // the sum to the first or last row.
  constexpr int all_the_way = INT32_MAX / 2;
  keys.bind_each({"up", "k"}, mover(-1), browsing);
  keys.bind_each({"down", "j"}, mover(1), browsing);
  keys.bind("pageup", mover(-page_step), browsing);
  keys.bind("pagedown", mover(page_step), browsing);
  keys.bind_each({"home", "g"}, mover(-all_the_way), browsing);
  keys.bind_each({"end", "G"}, mover(all_the_way), browsing);
  keys.bind("]", [this] { model_.detail.jump_anchor(true); }, in_detail);
  keys.bind("[", [this] { model_.detail.jump_anchor(false); }, in_detail);
  keys.bind("p", [this] { model_.detail.read_next(); }, browsing);
  keys.bind("x", [this] { model_.detail.toggle_all_sections(); }, browsing);
  keys.bind(
      "tab", [this] { model_.focus = model_.focus == Pane::list ? Pane::detail : Pane::list; },
      [this] { return model_.browsing() && model_.is_wide(); });
}

// Decides about a key before the bindings see it: true swallows it, false lets it through. While a
// line is open, keys pass, except for an Enter that ends the typing which opened the line by
// itself. While browsing, ScreenKeys judges the key by its role and by the time since the others.
bool ResourceBrowser::screen_key(const tui::Key& key) {
  const TimePoint now = app_.read_at();
  if (!model_.browsing()) {
    if (!typing_opened_line_) return false;
    tui::DeliberateKeys& typed = screen_keys_.keys();
    const bool within = typed.typing(now);
    if (!key.text.empty()) {
      typed.press(key, now);
      typed.take_text();  // the line has it
      return false;
    }
    if (key.name != "enter") {
      if (key.name != "backspace") typing_opened_line_ = false;  // a key that edits the line makes it the person's
      return false;
    }
    // The Enter that ends the typing sends nothing, however late: the next one sends the line.
    typing_opened_line_ = within;
    return true;
  }
  // Whoever types a sentence and then Enter meant a line: the Enter ends the sentence, however late, and opens nothing.
  const bool after_sentence = std::exchange(kept_sentence_, false);
  if (key.name == "enter" && !screen_keys_.held()) return after_sentence;
  return screen_keys_.take(
      key, role_of(key), now,
      [this] {
        // The row is remembered with the key, because the action runs only after the gap.
        held_on_ = model_.selected_item() ? std::optional(model_.selected_item()->key) : std::nullopt;
        app_.after(tui::DeliberateKeys::gap, [this] { settle_held_key(); });
      },
      [this](const tui::Key& held) { act_held(held); }, [this](const std::string& text) { keep_typing(text); });
}

// Sorts a key by what acting on it would do. With no action bound to them, "j" moves, "q" acts and
// an unbound "z" is nothing. Action keys are tested first, so a key that is also a navigation key
// still counts as acting.
tui::ScreenKeys::Role ResourceBrowser::role_of(const tui::Key& key) {
  using Role = tui::ScreenKeys::Role;
  // Leaving is an answer too: the q that begins a sentence closes nothing.
  const bool answers = key.name == "q" || std::ranges::any_of(model_.options.actions, [&](const UIAction& action) {
                         return action.key == key.name && !is_one_of(action.key, {"", "tab", "enter", "escape"});
                       });
  if (answers) return Role::acts;
  // The key that opens the line, on the heels of others, is more likely a sentence's letter than the key alone.
  const bool opens_line = model_.options.assistant_handler && key.name == "a";
  return app_.keys().binds(key.name) && !opens_line ? Role::moves : Role::nothing;
}

void ResourceBrowser::settle_held_key() {
  // A line may have opened during the gap, and then the lone key must not act as a command.
  if (const auto lone = screen_keys_.settle(); lone && model_.browsing()) act_held(*lone);
  app_.invalidate();
}

void ResourceBrowser::act_held(const tui::Key& key) {
  // With an empty list neither side has a key, so the two compare equal and the held key still
  // acts.
  const UIItem* item = model_.selected_item();
  // A refresh can take the row away, and put another under the selection, between the key and its action.
  if ((item ? std::optional(item->key) : std::nullopt) != std::exchange(held_on_, std::nullopt))
    return keep_typing(key.text);
  // A normal dispatch would run screen_key again and hold the key once more.
  app_.keys().dispatch_past_interceptor(key);
}

// Takes text that turned out to be typing rather than commands. With an assistant it opens that
// line and goes in as one paste; otherwise tui::keep_typed receives it, and an Enter directly
// after it is swallowed.
void ResourceBrowser::keep_typing(std::string text) {
  if (text.empty()) return;
  if (!model_.options.assistant_handler) {
    kept_sentence_ = true;
    return tui::keep_typed(text);
  }
  model_.assistant_active = true;
  model_.assistant.handle({.name = "paste", .text = std::move(text)});
  typing_opened_line_ = true;
}

void ResourceBrowser::bind_commands() {
  tui::KeyBindings& keys = app_.keys();
  keys.intercept([this](const tui::Key& key) { return screen_key(key); });
  const auto browsing = [this] { return model_.browsing(); };
  // Feeds the open line with the keys that no active binding takes. The `browsing` filter on the
  // other bindings is what makes letters such as "j" or "q" count as text here.
  keys.bind_other(
      [this](const tui::Key& key) { (model_.search_active ? model_.search : model_.assistant).handle(key); },
      [this] { return !model_.browsing(); });
  keys.bind("enter", [this] { enter(); });
  keys.bind("escape", [this] { escape(model_); });
  keys.bind("/", [this] { model_.open_search(); }, browsing);
  // While a line has the keyboard, "?" is text like any other character.
  keys.bind("?", [this] { model_.toggle_help(); }, browsing);
  keys.bind("q", [this] { model_.close(); }, browsing);
  // Has no filter, so it closes the browser even while a line is open.
  keys.bind("ctrl+c", [this] { model_.close(); });
}

void ResourceBrowser::bind_actions() {
  tui::KeyBindings& keys = app_.keys();
  const auto browsing = [this] { return model_.browsing(); };
  for (const UIAction& action : model_.options.actions) {
    // These keys have a fixed meaning, so an action on one of them gets no binding; it can still
    // run as the primary action.
    if (is_one_of(action.key, {"", "q", "tab", "enter", "escape", "/"})) continue;
    // The handler refers to the action inside the model's options, so that vector must not change
    // after construction.
    keys.bind(action.key, [this, &action] { model_.execute_action(action); }, browsing);
  }
  // These come last, so that they win over actions on the same keys.
  const auto finding = [this] { return model_.browsing() && model_.detail_search_ready(); };
  keys.bind("n", [this] { model_.detail.jump_match(1); }, finding);
  keys.bind("N", [this] { model_.detail.jump_match(-1); }, finding);
  if (model_.options.assistant_handler) keys.bind("a", [this] { model_.assistant_active = true; }, browsing);
}

// Enter serves the first of these that applies: the assistant line, the search line, a collapsible
// detail, the narrow detail, then the selected row.
void ResourceBrowser::enter() {
  if (model_.assistant_active) {
    submit_assistant();
  } else if (model_.search_active) {
    // The query stays in force, unlike with Escape, which clears it.
    model_.search_active = false;
  } else if (model_.detail.collapsible() && model_.detail_active()) {
    model_.detail.toggle_selected_section();
  } else if (model_.in_narrow_detail()) {
    model_.back_to_list();
  } else {
    model_.primary();
  }
}

void ResourceBrowser::submit_assistant() {
  auto request = model_.begin_assistant();
  if (!request) return;
  worker_ = std::make_shared<Worker>();
  // Set before the thread starts, since a quick handler may look for the browser at once.
  worker_->browser.set(this);
  worker_->finished = run_in_background(
      "resource-ui-assistant", [worker = worker_, request = std::move(*request),
                                handler = model_.options.assistant_handler, label = model_.options.assistant_label] {
        UIActionResult result;
        try {
          result = handler(request);
        } catch (const std::exception& error) {
          result = failure_result(label, error);
        } catch (const Interrupted&) {
          result = {.message = label + " cancelled", .message_style = "class:muted"};
        }
        // The lock is held across the post, so stop_assistant cannot clear the pointer, and the
        // browser cannot go away, in between.
        const auto owner = worker->browser.lock();
        if (ResourceBrowser* browser = *owner) {
          browser->app_.post([browser, result] { browser->model_.finish_assistant(result); });
        }
      });
}

// The order matters: clearing the pointer keeps a late result from being posted, the cancel event
// then asks the handler to stop, and the wait gives it up to 3 seconds. A handler that takes
// longer goes on with its own copies. Taking worker_ out first makes a second call return at once.
void ResourceBrowser::stop_assistant() {
  const auto worker = std::exchange(worker_, nullptr);
  if (!worker) return;
  worker->browser.set(nullptr);
  model_.assistant_cancel.set();
  worker->finished.wait_for(worker_grace);
}

// Without a terminal on stdin the rows are printed as text instead. A failing load_items then
// throws to the caller, whereas reload shows the failure as a status.
void browse(BrowserOptions options) {
  if (tui::stdin_is_terminal()) {
    ResourceBrowser(std::move(options)).run();
    return;
  }
  const std::vector<UIItem> rows = options.load_items();
  tui::console().print_text(options.title, "bold");
  if (rows.empty()) tui::console().print_text(options.empty_message, "muted");
  for (const UIItem& row : rows)
    tui::console().print_text("  " + join_present({row.badge, row.title, row.status}, "  "));
}

}  // namespace qorvane::ui
