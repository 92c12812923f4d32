// /model: the model of a terminal, the base model of an agent without one, and the auxiliary model.

#include "base/lists.hpp"
#include "commands/families.hpp"
#include "commands/models/auto_routing.hpp"
#include "commands/models/catalogue.hpp"
#include "commands/models/completion.hpp"
#include "commands/models/routes.hpp"
#include "commands/registry.hpp"
#include "commands/replies.hpp"
#include "foundation/preferences.hpp"
#include "foundation/runtime_config.hpp"
#include "foundation/settings.hpp"
#include "gateway/model_cache.hpp"
#include "runtime/agents.hpp"
#include "runtime/seams.hpp"
#include "runtime/terminals.hpp"
#include "tui/screen.hpp"
#include "tui/table.hpp"
#include "ui/model_selector.hpp"
#include "ui/status_cache.hpp"

namespace qorvane::commands {
namespace {

using gateway::model_display_name;
using runtime::guarded;
using runtime::ModelChoice;
using tui::console;
using tui::escape;
using tui::markup;

constexpr std::string_view selection_cancelled = "Model selection cancelled.";

// Looks at the first word alone, ignoring case, so "Reset" counts. Callers that care about further
// words check for them.
bool asks_for_reset(const Strings& args) {
  return !args.empty() && is_one_of(to_lower(args[0]), {"reset", "clear", "default"});
}

/// Markup for the tier and the supply that follow a model's name.
std::string model_suffix(const ModelChoice& choice) {
  return gateway::model_tier_suffix(choice.model) +
         (choice.provider.empty() ? "" : markup(" [dim]({})[/]", gateway::model_supply_label(choice.provider)));
}

void announce(const std::string& subject, const std::string& shown_name, const ModelChoice& choice) {
  console().print(markup("[green]Model for [bold]{}[/] set to: [bold]{}[/][/]", subject, shown_name) +
                  model_suffix(choice));
}

// Writes the provider as empty along with the model, so a provider from an earlier choice cannot
// stay attached to a new one. The same values go to the running configuration and to the saved
// preferences; an empty model clears the choice in both.
void set_aux_model(const std::string& model) {
  const Json values = Json::object({{"aux_model", model}, {"aux_provider", ""}});
  for (const auto& [key, value] : values.members()) foundation::set_runtime_config(key, value);
  foundation::preferences::update_ui_preferences(values);
}

void pick_aux_model(const Json& sign_in) {
  const std::string current = foundation::config_text("aux_model");
  const auto catalogue = fetch_models(sign_in);
  // Without a list or a terminal to pick at, the current value is shown instead. The usage line is
  // added only when the fetch failed, not when the list came back empty.
  if (!catalogue || catalogue->rows.empty() || !tui::stdin_is_terminal()) {
    console().print_format("Current auxiliary model: [bold]{}[/]", or_default(current, "same as terminal"));
    if (!catalogue) console().print("Usage: /model aux <model-id>  or  /model aux reset");
    return;
  }
  const auto chosen = ui::show_model_selector({.models = catalogue->rows, .current = current});
  if (!chosen) return console().print("[dim]Unchanged.[/]");
  set_aux_model(chosen->model.id);
  console().print_format("[green]Auxiliary model set to [bold]{}[/] (supplier priority routing)[/]", chosen->model.id);
  // Picking the same model again still writes the setting, but the explanation of what it affects
  // is not repeated.
  if (chosen->model.id == current) return;
  console().print(
      "[dim]Applies to compaction, the critic and memory extraction. The terminal's own model is unchanged.[/]");
}

void aux_model(const Strings& args, const Json& sign_in) {
  // fetch_models throws when the user cancels, so the interactive path runs inside
  // unless_cancelled.
  if (args.empty()) return unless_cancelled("Selection cancelled.", [&] { pick_aux_model(sign_in); });
  if (asks_for_reset(args)) {
    set_aux_model("");
    return console().print(
        "[green]Auxiliary model cleared — compaction, the critic and memory extraction will use "
        "the terminal's own model again.[/]");
  }
  set_aux_model(args[0]);
  console().print_format("[green]Auxiliary model set to: [bold]{}[/][/]", args[0]);
}

void set_base_model(const runtime::AgentPtr& agent, const ModelChoice& choice) {
  {
    // Model and provider change together under the registry lock. The inner block ends before the
    // save below, so the lock is not held while the agent is stored.
    const auto lock = runtime::lock_registry();
    agent->base_model = choice.model;
    agent->base_provider = choice.provider;
  }
  // Agents that are not hired employees keep the change in memory; nothing is stored for them
  // here.
  if (runtime::is_hired_employee(*agent)) runtime::save_agent_or_warn(agent, "model change");
}

void pick_base_model(const runtime::AgentPtr& agent, const std::string& label, const Json& sign_in) {
  const auto catalogue = fetch_models(sign_in);
  if (!catalogue) return;
  if (catalogue->rows.empty()) return console().print("[yellow]The backend offered no models.[/]");
  const auto chosen = ui::show_model_selector({.models = catalogue->rows, .current = guarded(agent->base_model)});
  if (!chosen) return console().print_text(selection_cancelled, "dim");
  const gateway::ModelRow& row = chosen->model;
  // An empty choice is how "no base model of its own" is stored, so the row "auto" becomes {}
  // while the message below still says "auto". Another row keeps both its id and its provider.
  set_base_model(agent, row.id == "auto" ? ModelChoice{} : ModelChoice{row.id, row.provider});
  announce(label, row.id, {row.id});
}

// The order of the branches matters. A sub-agent is turned away before anything is written, and
// reset is tested before the word count, so "reset" followed by more words still resets. With no
// words, the selector opens at a terminal and the current model is printed elsewhere.
void base_model(const runtime::AgentPtr& agent, const Strings& args, const Json& sign_in) {
  const std::string label = or_default(guarded(agent->name), agent->id);
  if (guarded(agent->role) == runtime::AgentRole::subagent) {
    console().print_format("[yellow]{} is a temporary sub-agent; it runs on its parent's model.[/]", label);
  } else if (asks_for_reset(args)) {
    set_base_model(agent, {});
    console().print_format("[green][bold]{}[/] now uses the backend default model.[/]", label);
  } else if (args.size() > 1) {
    throw SlashCommandUsageError("Usage: /model @<agent> [id|reset]");
  } else if (!args.empty()) {
    set_base_model(agent, {args[0]});
    announce(label, model_display_name(args[0]), {args[0]});
  } else if (tui::stdin_is_terminal()) {
    unless_cancelled(selection_cancelled, [&] { pick_base_model(agent, label, sign_in); });
  } else {
    console().print_format("Current model for {}: [bold]{}[/]", label,
                           or_default(guarded(agent->base_model), "backend default"));
  }
}

/// The model override of one terminal, as the user sees and changes it.
class TerminalModel {
 public:
  // Copies the terminal's name and override through guarded, so later steps work on a snapshot.
  // For the root terminal without an override, the saved selection is taken over and also written
  // to the runtime. Just showing the model is therefore enough to restore it.
  TerminalModel(const runtime::TerminalInfo& terminal, Json sign_in)
      : name_(guarded(terminal.name)),
        current_{guarded(terminal.model_override), guarded(terminal.provider_override)},
        sign_in_(std::move(sign_in)) {
    if (name_ != runtime::root_terminal || !current_.model.empty()) return;
    const std::string saved = foundation::get_selected_model();
    if (saved.empty()) return;
    current_ = {saved, foundation::get_selected_provider()};
    runtime::set_terminal_model_selection(name_, current_);
  }

  // The word count is checked before anything is applied: "reset now" throws a usage error in its
  // reset form and leaves the model as it was. An empty choice passed to apply is the reset.
  void run(const Strings& args) const {
    if (args.empty()) return unless_cancelled(selection_cancelled, [&] { browse(); });
    const bool reset = asks_for_reset(args);
    if (args.size() > 1)
      throw SlashCommandUsageError(fmt::format("Usage: /model [terminal] {}", reset ? "reset" : "<model-id>"));
    if (!reset) return set({args[0]});
    apply({});
    console().print_format(
        "[green]Model override reset for [bold]{}[/]. Gateway auto-routing will be used (model "
        "shown as 'auto-routing').[/]",
        name_);
  }

 private:
  /// Direct routes and the status line belong to the terminal that the user is talking in.
  bool is_own() const { return name_ == current_terminal_name(); }

  // The one place where the class writes a user's choice, for both a new model and a reset. The
  // runtime override is set for whichever terminal was named, the stored selection follows only
  // for the root terminal, and the status line and direct route only for the user's own. current_
  // is not updated, so it still holds the earlier value afterwards.
  void apply(const ModelChoice& choice) const {
    runtime::set_terminal_model_selection(name_, choice);
    if (name_ == runtime::root_terminal) {
      foundation::set_model_selection(choice.model, choice.provider);
      foundation::set_launch_model("");  // it would outlast a reset
    }
    // Changing another terminal must not alter the model shown here or take the user off a direct
    // route.
    if (!is_own()) return;
    ui::status_cache().lock()->model = choice.model;
    leave_direct_route();
  }

  void set(const ModelChoice& choice) const {
    apply(choice);
    announce(name_, model_display_name(choice.model), choice);
    // One word is taken as an id, whatever it is; what the catalogue already says is worth a word, without a fetch.
    const auto known = gateway::model_cache::known_ids();
    // The user may have typed either an id or a display name, so both forms count as listed.
    const auto listed = [&](const std::string& id) {
      return id == choice.model || model_display_name(id) == choice.model;
    };
    // The model has already been applied by now; this is a notice, not a refusal. It is skipped
    // when no ids are cached, since nothing could be compared, and for "auto" or an empty id,
    // which need not be in the list.
    if (known && !known->empty() && std::ranges::none_of(*known, listed) && !is_one_of(choice.model, {"auto", ""})) {
      console().print_format(
          "[yellow]{} is not in the provider's list; set anyway (/model alone lists what it serves).[/]", choice.model);
    }
  }

  // A failed fetch does not end the command: on the user's own terminal the direct routes can
  // still be offered. Only with neither a catalogue nor routes does it fall back to printing the
  // current model and the usage.
  void browse() const {
    const auto catalogue = fetch_models(sign_in_);
    ui::ModelSelectorOptions offer{
        .current = current_.model, .active_route = gateway::routes::selected_name(), .routing_settings = true};
    if (catalogue) offer.models = catalogue->rows;
    // Routes stay empty for other terminals, so neither the selector nor the table lists them
    // there.
    if (is_own()) offer.routes = gateway::routes::list_routes();
    if (!catalogue && offer.routes.empty()) {
      console().print_format("Current model: [bold]{}[/]", or_default(current_.model, "backend default"));
      console().print("Usage: /model <model-id>  or  /model reset");
      return print_own_key_hint();
    }
    // The selector needs a terminal and at least one model or route; otherwise the same offer is
    // printed as a table. Both ways continue to the hints below, even after the selector was
    // closed without a choice.
    if (tui::stdin_is_terminal() && !(offer.models.empty() && offer.routes.empty())) {
      pick(offer);
    } else {
      print_table(offer, catalogue ? catalogue->endpoint : "backend unavailable");
    }
    console().print(
        "Set with [bold]/model [terminal] <model-id>[/], reset with [bold]/model [terminal] reset[/]. "
        "This never changes the employee base model.");
    console().print("[dim]Which models auto may pick, and one for everyday or complex tasks: /model routing.[/]");
    print_own_key_hint();
  }

  void print_own_key_hint() const {
    if (!is_own()) return;
    console().print(
        "[dim]Your own provider key: /model add (walks you through provider, key and model); routes: "
        "/model route list.[/]");
  }

  // Turns the selector's answer into an action. A model goes through set and so changes this
  // terminal's override, while a route or the routing settings are handed to their own commands
  // without calling apply.
  void pick(const ui::ModelSelectorOptions& offer) const {
    const auto chosen = ui::show_model_selector(offer);
    if (!chosen) return console().print_text(selection_cancelled, "dim");
    switch (chosen->kind) {
      case ui::ModelChoice::Kind::routing_settings:
        // Empty arguments make the routing command open its editor, as if it had been typed
        // without further words.
        return cmd_model_routing({}, sign_in_);
      case ui::ModelChoice::Kind::route:
        return use_model_route(chosen->route);
      case ui::ModelChoice::Kind::model:
        return set({chosen->model.id, chosen->model.provider});
    }
  }

  void print_table(const ui::ModelSelectorOptions& offer, const std::string& endpoint) const {
    tui::Table table({{.header = "#", .style = "dim"},
                      {.header = "Current", .style = "green"},
                      {.header = "Model ID", .style = "cyan"},
                      {.header = "Tier", .justify = tui::Justify::center},
                      {.header = "Name"},
                      {.header = "Provider"}},
                     {.title = markup("Available Models ({})", endpoint)});
    const auto mark = [](bool current) { return current ? "*" : ""; };
    // Auto-routing takes number 1 and is marked current for both an empty override and "auto",
    // which mean the same here.
    table.add_row(
        {"1", mark(is_one_of(current_.model, {"", "auto"})), "auto-routing", "", "Auto-routing (embedding-based)"});
    for (const gateway::ModelRow& row : offer.models) {
      // The number is taken from the rows already present, so the first model after the auto row
      // gets 2.
      table.add_row({std::to_string(table.row_count() + 1), mark(row.id == current_.model),
                     escape(model_display_name(row.id)), escape(or_default(row.tier, "—")), escape(row.name),
                     escape(or_default(row.supply, gateway::model_supply_label(row.provider)))});
    }
    if (offer.models.empty()) table.add_row({"", "", "(none)"});
    for (const auto& route : offer.routes) {
      // Routes carry no number, and their mark follows the active route rather than the override,
      // so a model row and a route row can both be starred.
      table.add_row({"", mark(route.name == offer.active_route), escape(or_default(route.model, "(no model)")), "",
                     escape("direct route " + route.name), escape(route.spec().label)});
    }
    console().print(table);
    console().print(markup("Terminal [bold]{}[/] override: [bold]{}[/]", name_,
                           or_default(model_display_name(current_.model), "(none)")) +
                    model_suffix(current_));
    if (offer.models.empty()) return;
    console().print("[dim]Non-interactive terminal: select explicitly with /model <model-id>.[/]");
  }

  std::string name_;
  // The override as read at construction; an empty model means there is none.
  ModelChoice current_;
  Json sign_in_;
};

// Refuses an unknown terminal and one without a stationed agent before TerminalModel is built,
// because its constructor may already write to the runtime.
void terminal_model(const std::string& name, const Strings& args, const Json& sign_in) {
  const auto terminal = runtime::get_terminal(name);
  if (!terminal) return console().print_format("[red]Terminal '{}' not found.[/]", name);
  if (guarded(terminal->stationed_agent_id).empty()) {
    return console().print_format(
        "[red]Terminal '{}' has no deployed agent; /model only changes a deployed terminal model.[/]", name);
  }
  TerminalModel(*terminal, sign_in).run(args);
}

void agent_model(const std::string& reference, const Strings& args, const Json& sign_in) {
  runtime::AgentPtr agent;
  try {
    agent = runtime::resolve_agent_id_or_name(reference);
  } catch (const ValueError& ambiguous) {
    // The name may fit more than one agent; the message is printed as plain text, so brackets in
    // it are not taken for markup.
    return console().print_text(ambiguous.what(), "red");
  }
  if (!agent) return console().print_format("[red]No agent matches '{}'.[/]", reference);
  const std::string terminal = runtime::agent_deployment_terminal(agent);
  // For a deployed agent the override of its terminal is changed and the base model stays
  // untouched. So "@writer some-id" sets the terminal's model while writer is deployed, and
  // writer's base model otherwise.
  terminal.empty() ? base_model(agent, args, sign_in) : terminal_model(terminal, args, sign_in);
}

// Subcommands are tried first, then "@agent", then terminal names, so a terminal called "aux"
// cannot be reached by its bare name. What matches none of these is meant for the current
// terminal.
void cmd_model(Invocation& call) {
  const std::string first = call.arg(0);
  const std::string action = call.subcommand();
  const Strings rest = after_first(call.args);
  const Json& sign_in = call.repl.sign_in;
  if (action == "aux") return aux_model(rest, sign_in);
  if (action == "routing") return cmd_model_routing(rest, sign_in);
  if (action == "route") return cmd_model_route(rest);
  // The full arguments are passed here because the route command needs to see "add" or "remove"
  // itself; for "route" above, that word is dropped, so "route list" arrives as "list".
  if (action == "add" || action == "remove") return cmd_model_route(call.args);
  if (first.starts_with('@')) return agent_model(first.substr(1), rest, sign_in);
  if (runtime::get_terminal(first)) return terminal_model(first, rest, sign_in);
  // No word was used up as a target, so all of them are passed on: "/model some-id" arrives as one
  // argument, and a bare /model as none, which opens the browser.
  terminal_model(current_terminal_name(), call.args, sign_in);
}

}  // namespace

void register_model_command() { register_command("/model", {cmd_model, model_completions()}); }

}  // namespace qorvane::commands
