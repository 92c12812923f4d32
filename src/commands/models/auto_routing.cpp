/*
 * Shows and edits which models auto-routing uses: one optional model for each slot, and the pool
 * of candidates that auto may pick from. The command works either from its arguments or through a
 * menu, and both save through the routing preferences. Each step loads the preferences again
 * before it changes or shows them, so no long-lived copy can overwrite a newer choice. The
 * backend's catalogue supplies the offered models; when its list is empty, typed names are
 * accepted unchecked.
 */
#include "commands/models/auto_routing.hpp"

#include "base/lists.hpp"
#include "commands/arguments.hpp"
#include "commands/models/catalogue.hpp"
#include "commands/replies.hpp"
#include "foundation/settings.hpp"
#include "gateway/auto_routing.hpp"
#include "gateway/profiles.hpp"
#include "gateway/routes.hpp"
#include "runtime/terminals.hpp"
#include "tui/screen.hpp"
#include "tui/table.hpp"
#include "ui/select_dialog.hpp"

namespace qorvane::commands {
namespace {

namespace routing = gateway::auto_routing;
using routing::Catalogue;
using routing::Preferences;
using routing::Slot;
using routing::SLOTS;
using tui::console;
using tui::markup;

// Shown wherever a slot's model is empty, which is how "no fixed model" is stored.
constexpr std::string_view auto_picks = "auto picks";
constexpr std::string_view pool_label = "Models auto may pick";

// Any slot other than "everyday" gets the second label, and the hints below work the same way. A
// further slot would need its own case in both functions.
std::string_view label_of(std::string_view slot) { return slot == "everyday" ? "Everyday tasks" : "Complex tasks"; }

std::string_view hint_of(std::string_view slot) {
  return slot == "everyday" ? "questions, small edits, lookups"
                            : R"(design, architecture, debugging, refactoring, "think hard")";
}

/// While nothing is known of the backend it has no routes and is taken to apply preferences.
Catalogue known_catalogue() {
  return routing::catalogue(gateway::backend_cache_key()).value_or(Catalogue{.supported = true});
}

/// Throws ui::BlockingOperationCancelled.
Catalogue fetched_catalogue(const Json& sign_in) {
  // Fetches only when nothing is cached for the current backend. The cache is then read again, so
  // a fetch that leaves it empty still yields the default catalogue.
  if (!routing::catalogue(gateway::backend_cache_key())) fetch_models(sign_in);
  return known_catalogue();
}

/// The items that `known` lacks, each once.
Strings missing_from(const Strings& known, Strings items) {
  // Empty items are dropped because a slot without a fixed model is stored as an empty string.
  // With a and b known, the items c, "", a, c give just c.
  std::erase_if(items, [&](const std::string& item) { return item.empty() || has_item(known, item); });
  return unique_items(items);
}

// No candidates means that all models are allowed. With 5 routes the result is "all 5" without
// candidates and "3 of 5" when the effective pool has 3 models. With no routes known, only the
// number of candidates can be given.
std::string pool_summary(const Preferences& chosen, const Strings& routes) {
  if (chosen.candidates.empty()) return routes.empty() ? "all" : fmt::format("all {}", routes.size());
  if (routes.empty()) return fmt::format("{} chosen", chosen.candidates.size());
  return fmt::format("{} of {}", routing::effective_pool(chosen, routes).size(), routes.size());
}

std::string pool_detail(const Preferences& chosen, const Strings& routes) {
  if (chosen.candidates.empty()) return {};
  const Strings allowed = routes.empty() ? chosen.candidates : routing::effective_pool(chosen, routes);
  const Strings excluded = missing_from(allowed, routes);
  // Names whichever side is shorter. With 5 routes and 4 allowed, the text is "all except" and the
  // one left out; with 2 allowed, those 2 are listed. A tie lists the allowed models, and so does
  // an empty route list, since nothing can then be excluded.
  return !excluded.empty() && excluded.size() < allowed.size() ? "all except " + join(excluded, ", ")
                                                               : join(allowed, ", ");
}

// Explains why the preferences have no effect at the moment. A direct route is reported first and
// ends the check, because the terminal's model matters only on the backend.
void print_when_inactive() {
  if (const std::string route = gateway::routes::selected_name(); route != gateway::routes::DEFAULT_ROUTE) {
    return console().print_format("[dim]Direct route {} is active; these apply once /model is back on the backend.[/]",
                                  route);
  }
  const auto terminal = runtime::get_terminal(current_terminal_name());
  // The terminal's own override wins over the globally selected model. An empty result counts as
  // auto, so no note is printed.
  const std::string model =
      or_default(terminal ? runtime::guarded(terminal->model_override) : "", foundation::get_selected_model());
  if (is_one_of(to_lower(trim(model)), {"", "auto"})) return;
  console().print_format("[dim]This terminal's model is {}; these apply when /model is auto.[/]", model);
}

void print_status(const Catalogue& catalogue) {
  const Preferences chosen = routing::load();
  const Strings& routes = catalogue.routes_to;
  tui::Table table({{.style = "bold"}, {.style = "cyan"}, {.style = "dim"}},
                   {.title = "Auto-routing (used while the model is auto)", .show_header = false});
  // Collects the candidates and the slot models, to compare them with the offered routes after the
  // table is printed.
  Strings named = chosen.candidates;
  for (const Slot& slot : SLOTS) {
    table.add_row({tui::escape(label_of(slot.name)), tui::escape(or_default(chosen.*slot.model, auto_picks)),
                   tui::escape(hint_of(slot.name))});
    named.push_back(chosen.*slot.model);
  }
  table.add_row({std::string(pool_label), pool_summary(chosen, routes), tui::escape(pool_detail(chosen, routes))});
  console().print(table);
  if (!catalogue.supported) {
    console().print(
        "[yellow]This backend does not apply auto-routing preferences: they are kept and take effect on a "
        "backend that does.[/]");
  }
  // An empty route list means the offer is unknown. Without that condition, each saved model would
  // be reported as missing.
  if (const Strings gone = missing_from(routes, named); !routes.empty() && !gone.empty()) {
    console().print_format("[yellow]Not offered to auto right now: {} — auto chooses without it.[/]", join(gone, ", "));
  }
  print_when_inactive();
}

/// Saves the candidates and returns the slots whose model is no longer among them.
Strings save_candidates(const Strings& models, const Strings& routes) {
  // Narrowing the pool can invalidate a slot's model. The cleared slots are returned so that both
  // callers can tell the user.
  const auto change = routing::set_candidates(routing::load(), models, routes);
  routing::save(change.preferences);
  return change.cleared_slots;
}

void save_slot(const Slot& slot, const std::string& model) {
  Preferences chosen = routing::load();
  chosen.*slot.model = model;
  routing::save(chosen);
}

std::string model_label(const std::string& model, bool current) {
  return markup("{}[cyan]{:<30}[/] {:<3}", current ? " *" : "  ", or_default(model, auto_picks),
                gateway::model_tier(model));
}

// The models and the rows are parallel lists, so whatever is added to one must be added to the
// other at the same place. The empty name in front stands for auto picks.
void edit_slot(const Slot& slot, const Strings& routes) {
  const Preferences chosen = routing::load();
  const std::string& current = chosen.*slot.model;
  Strings models = routing::effective_pool(chosen, routes);
  models.insert(models.begin(), "");
  std::vector<ui::Choice> rows;
  for (const std::string& model : models) rows.push_back({model_label(model, model == current)});
  rows.front().description = "rank the allowed models for each task";
  // Keeps a saved model visible when the pool no longer has it. With a pool of a and b and c
  // saved, the models are "", a, b, c, and the last row is marked and selected. An empty current
  // value is already in the list and adds no row.
  if (!has_item(models, current)) {
    models.push_back(current);
    rows.push_back({model_label(current, true), "not offered to auto right now"});
  }
  const auto picked =
      ui::select_dialog(rows, {.title = markup("Auto-routing · {} — {}", label_of(slot.name), hint_of(slot.name)),
                               .selected_index = position_or_first(models, current),
                               .hint = "↑↓/wheel navigate  ↵ or click twice select  Esc/q back"});
  // Leaving the dialog without a choice saves nothing.
  if (picked) save_slot(slot, models[*picked.index]);
}

/// Returns the notice for the editor's title.
std::string edit_candidates(const Strings& routes) {
  const Strings pool = routing::effective_pool(routing::load(), routes);
  ui::DialogOptions options{.title = markup("Auto-routing · {}", pool_label),
                            .multi = true,
                            .hint = "↑↓/wheel navigate  Space tick  ↵ save  Esc/q back"};
  std::vector<ui::Choice> rows;
  for (const std::string& model : routes) {
    // The size before the push is the index that this model's row is about to get.
    if (has_item(pool, model)) options.checked.insert(rows.size());
    rows.push_back({model_label(model, false)});
  }
  const auto picked = ui::select_dialog(rows, options);
  if (!picked) return {};
  // Saving no ticks must be refused, because an empty candidate list stands for all models, the
  // opposite of what the user ticked.
  if (picked.checked.empty()) return "keep at least one model — unchanged";
  Strings models;
  for (const size_t index : picked.checked) models.push_back(routes[index]);
  Strings cleared = save_candidates(models, routes);
  // Turns slot names into readable words for the notice, so "everyday" becomes "everyday tasks".
  for (std::string& slot : cleared) slot = to_lower(label_of(slot));
  return cleared.empty() ? "" : join(cleared, " and ") + " back to auto picks (model no longer allowed)";
}

/// The slots, the candidates, "Reset" while there is something to reset, and "Done".
std::vector<ui::Choice> editor_rows(const Strings& routes) {
  // The order of the rows is a contract with run_editor, which recognises a row only by its index.
  const Preferences chosen = routing::load();
  std::vector<ui::Choice> rows;
  const auto add = [&](std::string_view label, const std::string& value, std::string_view hint) {
    rows.push_back({markup("{:<22}[cyan]{:<30}[/]", label, value), tui::escape(hint)});
  };
  for (const Slot& slot : SLOTS)
    add(label_of(slot.name), or_default(chosen.*slot.model, auto_picks), hint_of(slot.name));
  add(pool_label, pool_summary(chosen, routes), "Space ticks, Enter saves");
  if (!routing::is_default(chosen)) add("Reset", "", "auto picks for every task, from every model");
  add("Done", "", "");
  return rows;
}

// Loops until Done or Esc. With two slots, rows 0 and 1 edit the slots, row 2 edits the
// candidates, row 3 is Reset when it is present, and the last row is Done.
void run_editor(const Catalogue& catalogue) {
  size_t row = 0;
  std::string notice;
  while (true) {
    // Rebuilt on each turn, because an edit changes the values shown and can add or remove the
    // Reset row.
    const auto rows = editor_rows(catalogue.routes_to);
    const std::string title =
        join_present({"Auto-routing — used while the model is auto",
                      catalogue.supported ? "" : "this backend ignores these settings", std::exchange(notice, {})},
                     " · ");
    const size_t done = rows.size() - 1;
    // The remembered row is limited to the last one because the list can shrink between turns. Esc
    // gives no index and is treated as Done.
    row = ui::select_dialog(rows, {.title = title,
                                   .selected_index = std::min(row, done),
                                   .hint = "↑↓/wheel navigate  ↵ change  Esc/q done"})
              .index.value_or(done);
    // Done has to be tested first: without a Reset row it has the index that Reset would otherwise
    // take. After this test, the final branch below can only mean Reset.
    if (row == done) return;
    if (row < std::size(SLOTS)) {
      edit_slot(SLOTS[row], catalogue.routes_to);
    } else if (row == std::size(SLOTS)) {
      notice = edit_candidates(catalogue.routes_to);
    } else {
      routing::save({});
      notice = "reset to defaults";
      row = 0;
    }
  }
}

// The status is printed in both cases, so the user ends with a view of what is saved.
void open_editor(const Json& sign_in) {
  const Catalogue catalogue = fetched_catalogue(sign_in);
  if (catalogue.routes_to.empty()) {
    console().print(
        "[yellow]The backend did not list the models auto may pick, so there is nothing to choose from here.[/]");
    console().print("[dim]Type them instead: /model routing everyday <id>, /model routing candidates <id,…>.[/]");
  } else {
    run_editor(catalogue);
  }
  print_status(catalogue);
}

// The result is false in each case, so a setter can return this call directly and the command then
// skips the status.
bool refuse(const std::string& reason, const Strings& choices) {
  console().print_text(reason, "red");
  if (!choices.empty()) console().print_format("[dim]Choose from: {}[/]", join(choices, ", "));
  return false;
}

bool set_slot(const Slot& slot, const std::string& value, const Strings& routes) {
  const bool clears = is_one_of(to_lower(value), {"off", "none", "auto", "reset", "default"});
  const Strings pool = routing::effective_pool(routing::load(), routes);
  // Names are checked only when the backend's list is known. The comparison is exact, while the
  // clearing words above match in any letter case.
  if (!clears && !routes.empty() && !has_item(pool, value)) {
    return refuse(fmt::format("{} is not among the models {}.", value,
                              has_item(routes, value) ? "auto may pick" : "the backend offers to auto"),
                  pool);
  }
  save_slot(slot, clears ? "" : value);
  return true;
}

bool set_candidates(const std::string& value, const Strings& routes) {
  // Allowing all models clears the list and leaves the slots alone, since widening the pool cannot
  // rule out a slot's model.
  if (is_one_of(to_lower(value), {"all", "off", "none", "reset", "default"})) {
    Preferences chosen = routing::load();
    chosen.candidates.clear();
    routing::save(chosen);
    return true;
  }
  const Strings models = split_list(value);
  if (const Strings unknown = missing_from(routes, models); !routes.empty() && !unknown.empty()) {
    return refuse("Not offered to auto: " + join(unknown, ", "), routes);
  }
  // A value that yields no names is refused, as an empty list would stand for all models.
  if (models.empty()) return refuse("Keep at least one model.", {});
  for (const std::string& slot : save_candidates(models, routes)) {
    console().print_format("[yellow]{} back to auto picks: its model is no longer allowed.[/]", label_of(slot));
  }
  return true;
}

}  // namespace

void cmd_model_routing(const Strings& args, const Json& sign_in) {
  // Without a terminal there is no editor, and the status uses only what is already cached, with
  // no fetch from the backend.
  if (args.empty() && !tui::stdin_is_terminal()) return print_status(known_catalogue());
  if (args.empty()) return unless_cancelled("Cancelled.", [&] { open_editor(sign_in); });
  const std::string subject = to_lower(args[0]);
  // A reset with further words does not match here and ends in the usage error below.
  if (subject == "reset" && args.size() == 1) {
    routing::save({});
    return console().print("[green]Auto-routing reset: auto picks for every task, from every model.[/]");
  }
  const Slot* slot = std::ranges::find(SLOTS, subject, &Slot::name);
  const bool names_slot = slot != std::end(SLOTS);
  // The arguments are checked before the catalogue is fetched, so a mistyped command causes no
  // request. From here on the slot pointer may be dereferenced only if names_slot is true;
  // otherwise it points past the end.
  if (args.size() != 2 || (!names_slot && subject != "candidates")) {
    throw SlashCommandUsageError("Usage: /model routing [everyday|complex <id|off> | candidates <id,…|all> | reset]");
  }
  unless_cancelled("Cancelled; nothing changed.", [&] {
    const Catalogue catalogue = fetched_catalogue(sign_in);
    const Strings& routes = catalogue.routes_to;
    // The status follows an accepted change only. After a refusal the reason is already on screen.
    if (names_slot ? set_slot(*slot, args[1], routes) : set_candidates(args[1], routes)) print_status(catalogue);
  });
}

// Reads the cached catalogue without fetching, so the list is empty until the backend's models are
// known.
Strings known_auto_models() { return known_catalogue().routes_to; }

}  // namespace qorvane::commands
