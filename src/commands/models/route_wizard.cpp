// /model add, and the completion of its arguments.

#include "base/env.hpp"
#include "base/hash.hpp"
#include "base/lists.hpp"
#include "base/utf8.hpp"
#include "commands/models/routes.hpp"
#include "commands/replies.hpp"
#include "gateway/provider.hpp"
#include "gateway/routes.hpp"
#include "tui/screen.hpp"
#include "ui/line_input.hpp"
#include "ui/select_dialog.hpp"

namespace qorvane::commands {
namespace {

namespace routes = gateway::routes;
using routes::Preset;
using tui::console;
using tui::markup;

// The two forms differ by one word: custom takes a base URL between the provider and the key.
constexpr std::string_view add_usage =
    "/model add [provider] [key|$VAR] [model] [name]   (custom: /model add custom <base-url> <key|$VAR> [model] "
    "[name])";
constexpr std::string_view example_url = "https://llm.example.com/v1";
constexpr std::string_view nothing_saved = "Cancelled; nothing saved.";
// Longer than the 6 s that completion allows for the same request; here the user can cancel the
// check while it runs.
constexpr Seconds key_check_timeout = 20s;

// Lists the keys rather than the labels, since a key is what take_provider() matches a typed word
// against.
std::string preset_names() {
  Strings names;
  for (const Preset& preset : routes::presets()) names.push_back(preset.key);
  return join(names, ", ");
}

/// The key that a word stands for: itself, or the value of the variable that it names.
std::string key_of(const std::string& word) { return trim(word.starts_with('$') ? env::get(word.substr(1)) : word); }

// Sorting here gives the picker and the completion the same order, whatever order the catalogue is
// held in.
Strings sorted_ids(const routes::ModelWindows& models) {
  Strings ids;
  for (const auto& [id, window] : models) ids.push_back(id);
  std::ranges::sort(ids);
  return ids;
}

/// Ends the wizard early. The message is markup.
QORVANE_ERROR(WizardStopped, Error);

// Being [[noreturn]], it lets callers such as take_provider() and check_key() end a branch without
// returning a value.
template <class... Args>
[[noreturn]] void stop(std::string_view pattern, const Args&... args) {
  throw WizardStopped(markup(pattern, args...));
}

// The count covers provider, key, model and name. The base URL of a custom provider is asked for
// between steps 1 and 2 without a number.
void announce_step(int step, std::string_view text) { console().print_format("[bold]Step {}/4[/] {}", step, text); }

// No answer means the user cancelled, which ends the wizard. An empty line is returned as it is,
// so the caller settles its meaning: take_name() falls back to the default, while check_key()
// stops.
std::string ask(std::string_view prompt, std::string_view cancel_style, ui::Echo echo = ui::Echo::shown) {
  const auto answer = ui::safe_input_line(prompt, echo);
  if (!answer) throw WizardStopped(tui::styled(nothing_saved, cancel_style));
  return *answer;
}

/// Each step takes the next word of the command line or, at a terminal, asks.
class RouteWizard {
 public:
  explicit RouteWizard(const Strings& words) : words_(words.begin(), words.end()) {}

  /// Throws WizardStopped, and ValueError for a bad URL.
  routes::RouteSettings run() {
    const Preset preset = take_provider();
    console().print_format("[dim]Provider: {}[/]", preset.label);
    routes::RouteSettings route{.preset = preset.key};
    // A preset that has its own base URL takes no word for it, so its second word is already the
    // key.
    route.base_url = routes::normalize_url(preset.base_url.empty() ? take_url() : preset.base_url);
    const std::string key_word = take_key();
    // For a variable just its name is kept, without the dollar sign, and route.key stays unset, so
    // the value itself does not become part of the settings.
    if (key_word.starts_with('$')) {
      route.key_env = key_word.substr(1);
    } else {
      route.key = key_word;
    }
    // Takes the word as typed, not the route, because the route may hold just a variable name. The
    // check comes before the model step, which needs the list that it returns.
    route.windows = check_key(route.base_url, key_word);
    route.model = take_model(sorted_ids(route.windows));
    route.name = take_name(preset.key);
    // Words can be judged superfluous only after the last step has taken its own. Stopping here
    // still saves nothing, as saving starts after run() returns.
    if (!words_.empty()) stop("[yellow]Unexpected extra arguments. Usage: {}[/]", add_usage);
    return route;
  }

 private:
  /// Empty when the command line has no more.
  std::string next_word() {
    // A word that trims to nothing is consumed too and counts as left out, so the words after it
    // keep their places.
    if (words_.empty()) return {};
    std::string word = trim(words_.front());
    words_.pop_front();
    return word;
  }

  Preset take_provider() {
    if (const std::string word = next_word(); !word.empty()) {
      // Lower-casing makes the match accept any case. An unknown word stops the wizard even at a
      // terminal instead of opening the list.
      if (const Preset* preset = routes::find_preset(to_lower(word))) return *preset;
      stop("[red]Unknown provider: {}.[/][dim] Choose one of: {}[/]", word, preset_names());
    }
    // Without a terminal nobody can answer, so a missing word ends in a usage message rather than
    // a prompt.
    if (!interactive_) stop("[yellow]Usage: {}[/]", add_usage);
    console().print(
        "[dim]Add your own model provider: the chat then goes straight to it with your key (Qorvane does not meter "
        "it). Esc in a list, or Ctrl+C, cancels.[/]");
    announce_step(1, "Provider — pick who serves the model. Custom = any OpenAI-compatible endpoint.");
    const auto chosen = ui::choose_record(
        routes::presets(), "Step 1/4 · Provider — who serves the model (Custom = any OpenAI-compatible URL)",
        [](const Preset& preset) {
          return ui::Choice{preset.label, or_default(preset.base_url, "any OpenAI-compatible URL")};
        });
    if (!chosen) stop("[dim]{}[/]", nothing_saved);
    return *chosen;
  }

  std::string take_url() {
    // The word is returned unchecked; run() passes it through normalize_url(), which throws
    // ValueError for a bad one.
    if (std::string word = next_word(); !word.empty()) return word;
    if (!interactive_) stop("[yellow]Usage: /model add custom <base-url> <key|$VAR> [model] [name][/]");
    console().print_format("[dim]The URL that ends before /chat/completions, e.g. {}[/]", example_url);
    return ask("  Base URL: ", "red");
  }

  std::string take_key() {
    if (std::string word = next_word(); !word.empty()) return word;
    if (!interactive_) stop("[yellow]Missing the key. Usage: {}[/]", add_usage);
    announce_step(2,
                  "API key — paste it (hidden), or type $VAR to read it from an environment variable instead of "
                  "storing it. Empty Enter cancels.");
    // The echo is hidden because the answer may be the key itself. An empty answer is passed on
    // and stopped in check_key().
    return ask("  API key: ", "red", ui::Echo::hidden);
  }

  // Proves the key by fetching the provider's model list, which then also serves the model step.
  // It returns only after a successful fetch; each failure leaves through stop().
  static routes::ModelWindows check_key(const std::string& url, const std::string& key_word) {
    const std::string key = key_of(key_word);
    // Tested before the resolved key, which would be empty as well, because the next message needs
    // a word to name. "$MY_KEY" with no value passes this line and stops at the next.
    if (key_word.empty()) stop("[red]No key given; nothing saved.[/]");
    if (key.empty()) stop("[red]{} is empty or unset; nothing saved.[/]", key_word);
    console().print_format("[dim]Checking the key with {}/models …[/]", url);
    try {
      // The lambda holds its own copies of the URL and key, and hands on the event through which
      // the request can be cancelled.
      auto models = ui::run_cancellable_blocking(
          [url, key](const Event& cancel) { return routes::fetch_catalog(url, key, key_check_timeout, cancel); });
      console().print_format("[green]Key works[/][dim] — {} model(s) listed.[/]", models.size());
      return models;
    } catch (const ui::BlockingOperationCancelled&) {
      // An exception thrown in one handler is not caught by its sibling, so WizardStopped leaves
      // the function from here.
      stop("[dim]{}[/]", nothing_saved);
    } catch (const Error& error) {
      // The trailing full stop is removed because the message adds its own.
      stop("[red]Key check failed: {}. Nothing saved.[/]", trim_right(error.what(), "."));
    }
  }

  std::string take_model(const Strings& listed) {
    std::string word = next_word();
    if (word.empty()) return ask_model(listed);
    // An unlisted id is a warning, not an error, and with an empty list there is nothing to
    // compare against, so no warning appears.
    if (!listed.empty() && !has_item(listed, word)) {
      console().print_format(
          "[yellow]{} is not in the provider's list; saving it anyway (some providers list only part of what they "
          "serve).[/]",
          word);
    }
    return word;
  }

  std::string ask_model(const Strings& listed) const {
    if (!interactive_) {
      // Eight ids at most, so that a long catalogue does not flood the message.
      const auto sample = first_items(listed, 8);
      stop("[yellow]Missing the model. Available: {}. Run again with the model id after the key.[/]",
           or_default(join(sample, ", "), "(the provider listed none)"));
    }
    announce_step(3,
                  "Model — the one this route calls. Type to search. You can change it later with /model route "
                  "<name> <model>.");
    const auto chosen =
        listed.empty()
            ? ui::safe_input_line("  The provider listed no models; model id: ")
            : ui::choose_record(listed,
                                "Step 3/4 · Model — type to search; change it later with /model route <name> <model>",
                                [](const std::string& id) { return ui::Choice{tui::escape(id)}; }, {.search = true});
    // Covers both a cancelled prompt and an empty line typed when the provider listed no models.
    if (!chosen || chosen->empty()) stop("[dim]{}[/]", nothing_saved);
    return *chosen;
  }

  std::string take_name(const std::string& preset) {
    // The name is the one argument that may be missing without a terminal: the preset's key is
    // used, so "custom" becomes the route name.
    if (const std::string word = next_word(); !word.empty() || !interactive_) return or_default(word, preset);
    announce_step(4, fmt::format("Route name — how /model lists it. Enter keeps '{}'.", preset));
    return or_default(ask(fmt::format("  Name [{}]: ", preset), "dim"), preset);
  }

  std::deque<std::string> words_;
  const bool interactive_ = tui::stdin_is_terminal();
};

void save_and_offer(const routes::RouteSettings& settings) {
  // Has to be read before save_route(), after which the name would be found in either case and the
  // message would read "Replaced".
  const bool existed = routes::get_route(settings.name).has_value();
  const routes::DirectRoute route = routes::save_route(settings);
  console().print_format("[green]{} model route [bold]{}[/]: {} via {}.[/]", existed ? "Replaced" : "Saved", route.name,
                         route.model, route.base_url);
  // The route stays saved even if policy refuses it; it is just not offered for use.
  if (const std::string refusal = routes::policy_refusal(route); !refusal.empty()) {
    return console().print_format("[yellow]Note: {} — it cannot be selected here.[/]", refusal);
  }
  const std::vector<ui::Choice> answers{{"Use it now", "the chat goes to this provider from the next message"},
                                        {"Not now", "keep the current model"}};
  // A route that is already selected raises no question. Cancelling gives an empty optional, which
  // does not equal 0, so it counts as "Not now".
  if (routes::selected_name() != route.name && ui::choose_record(answers, markup("Use {} now?", route.name)) == 0U) {
    return use_model_route(route.name);
  }
  console().print_format(
      "[dim]Switch to it any time: /model (it is listed at the bottom) or /model route {}. Back to Qorvane: /model "
      "route {}.[/]",
      route.name, routes::DEFAULT_ROUTE);
}

Candidates provider_rows() {
  Candidates rows;
  for (const Preset& preset : routes::presets()) {
    rows.push_back({preset.key, preset.label + " · " + or_default(preset.base_url, "your own OpenAI-compatible URL")});
  }
  return rows;
}

Candidates key_rows() {
  constexpr size_t most_variables = 20;
  Candidates rows{{"<key>",
                   "your API key, or $VAR to read it from an environment variable (a typed key stays out of "
                   "the history file)"}};
  for (const auto& [name, value] : env::snapshot()) {
    // The first row is the placeholder, so the count starts at 1 and the test lets in up to 20
    // variables. Their values are not shown.
    if (rows.size() <= most_variables && ends_with_any(name, {"_KEY", "APIKEY"})) {
      rows.push_back({"$" + name, "read the key from this environment variable"});
    }
  }
  rows.push_back({"$", "an environment variable holding the key"});
  return rows;
}

/// The provider's models, or its refusal. Either is kept for a while, as this runs for every key that is typed.
Candidates listed_model_rows(const std::string& url, const std::string& key) {
  struct Listing {
    Deadline fresh_until{0s};
    Candidates rows;
  };
  static Locked<std::map<std::string, Listing>> listings;
  const auto cache = listings.lock();
  // Hashing keeps the key itself out of the map, while adding the URL separates providers that are
  // used with the same key.
  Listing& listing = (*cache)[sha256_hex(key) + url];
  // A new entry starts with a deadline of zero and so goes on to the fetch. The return copies the
  // rows, leaving the cached ones intact when model_rows() moves from the result.
  if (!listing.fresh_until.expired()) return listing.rows;
  // The 300 s begin before the fetch, so a refusal is kept as long as a list is. Assigning a new
  // Listing also drops the old rows.
  listing = {Deadline(300s)};
  try {
    for (const std::string& id : sorted_ids(routes::fetch_catalog(url, key, 6s))) {
      listing.rows.push_back({id, "from the provider's list"});
    }
  } catch (const Error& error) {
    listing.rows = {{"<error>", "key check failed: " + first_chars(error.what(), 120)}};
  }
  return listing.rows;
}

Candidates model_rows(const std::string& base_url, const std::string& key) {
  Candidates rows{{"<model>", "model id — omit it to choose from the provider's own list"}};
  try {
    const std::string url = routes::normalize_url(base_url);
    // With an empty key, such as from an unset variable, the provider is not asked and just the
    // placeholder row remains.
    if (!key.empty()) std::ranges::move(listed_model_rows(url, key), std::back_inserter(rows));
  } catch (const ValueError& error) {
    rows.push_back({"<error>", error.what()});
  }
  return rows;
}

}  // namespace

// WizardStopped must be caught before its base Error: its text is markup, which the second handler
// would print as plain red text.
void model_route_add(const Strings& args) {
  try {
    save_and_offer(RouteWizard(args).run());
  } catch (const WizardStopped& stopped) {
    console().print(stopped.what());
  } catch (const Error& error) {
    console().print_text(error.what(), "red");
  }
}

Candidates model_add_candidates(const std::string& fragment, const Strings& words) {
  enum Slot : size_t { provider, base_url, key, model, name };
  const Strings given = after_first(words);
  if (given.empty()) return provider_rows();
  const std::string preset_key = to_lower(given.front());
  const Preset* preset = routes::find_preset(preset_key);
  const bool custom = preset_key == "custom";
  // Words are counted as if the base URL were present, so both forms share the slots. "custom",
  // URL and key make 3, the model slot; a preset and key make 2 + 1, also 3. The base_url slot is
  // thus reached only by custom.
  switch (given.size() + (custom ? 0 : 1)) {
    case base_url:
      return {{"<base-url>", fmt::format("the provider's OpenAI-compatible base URL, e.g. {}", example_url)},
              {"https://", "start the URL"}};
    case key:
      return key_rows();
    case model:
      // In this slot the last word is the key in both forms. An unknown provider leaves the URL
      // empty.
      return model_rows(custom ? given[1] : preset ? preset->base_url : "", key_of(given.back()));
    case name:
      return {{"<name>", "route name — omit it to use the provider name"}, {preset_key, "the provider name (default)"}};
    default:
      return fragment.empty() ? Candidates{{"<Enter>", "all set — press Enter to add"}} : Candidates{};
  }
}

}  // namespace qorvane::commands
