/*
 * Switches the chat between the backend and the user's own provider routes, and shows, lists or
 * removes those routes. The selection and the saved routes are kept by gateway::routes, so the
 * functions here read them afresh and hold no state of their own. cmd_model_route() sends the
 * words to a handler, and both a typed name and a pick from the list end in use_model_route(),
 * which checks the route before selecting it. An environment variable can pin the selection; while
 * it does, switching is refused, though showing and listing still work.
 */
#include "commands/models/routes.hpp"

#include "base/env.hpp"
#include "base/lists.hpp"
#include "commands/arguments.hpp"
#include "commands/replies.hpp"
#include "foundation/runtime_config.hpp"
#include "gateway/profiles.hpp"
#include "gateway/routes.hpp"
#include "tui/screen.hpp"
#include "tui/widgets.hpp"
#include "ui/select_dialog.hpp"

namespace qorvane::commands {
namespace {

namespace routes = gateway::routes;
using routes::DEFAULT_ROUTE;
using routes::DirectRoute;
using tui::console;

constexpr std::string_view route_usage =
    "Usage: /model route [<route> [model] [window]|list], /model add [provider] [key|$VAR] [model] [name], "
    "/model remove <route>  — 'qorvane' (default) = the backend serves the model";

// A variable that is set but blank does not pin anything.
bool is_pinned() { return !is_blank(env::get(routes::ENV_OVERRIDE)); }

// Returns true when the caller has to give up; the user has then been told why.
bool refuse_when_pinned() {
  if (!is_pinned()) return false;
  console().print_format("[red]{} currently overrides the selection; unset it first.[/]", routes::ENV_OVERRIDE);
  return true;
}

// Shared by the list and the picker. The text is not escaped for markup, so the picker does that
// itself.
std::string route_row(const DirectRoute& route) {
  return fmt::format("{} · {} · {} · key {}", route.spec().label, or_default(route.model, "(no model)"), route.base_url,
                     routes::key_preview(route));
}

std::string_view thinking_caveat(const DirectRoute& route) {
  return route.reasoning_unsupported ? " (not accepted by this model)" : "";
}

void show_status() {
  const auto [route, note] = routes::resolve();
  // The note comes first, because it replaces the status whether or not a route was resolved.
  if (!note.empty()) return console().print_text(note, "red");
  if (!route) {
    return console().print_format("Model route: [bold]{}[/][dim] — served by backend {}[/]", DEFAULT_ROUTE,
                                  gateway::get_backend_url());
  }
  const Strings lines{
      "Route: " + route->name,
      "Provider: " + route->spec().label,
      "Model: " + route->model,
      "URL: " + route->base_url,
      "Key: " + routes::key_preview(*route),
      "Context window: " + (route->context_window > 0 ? with_thousands(route->context_window)
                                                      : "unknown (/config budget assumed_window)"),
      fmt::format("Thinking: {}{}", foundation::config_text("reasoning_effort"), thinking_caveat(*route)),
      "Billing: your provider account — not metered by Qorvane",
      "Other services (search, OCR, images…): backend " + gateway::get_backend_url()};
  // Escaped because names, models and URLs are free text that could contain markup brackets.
  console().print(tui::InlineSection(tui::escape(join(lines, "\n")), "Model route (direct)"));
}

void list_routes() {
  const std::string selected = routes::selected_name();
  const auto mark = [&](std::string_view name) { return name == selected ? "*" : " "; };
  // The default route is printed separately, ahead of the saved ones.
  console().print_format("{} [bold]{}[/] [dim]served by the backend[/]", mark(DEFAULT_ROUTE), DEFAULT_ROUTE);
  for (const DirectRoute& route : routes::list_routes()) {
    // A refused route is still listed, with the reason behind it, so that the user sees why it
    // cannot be selected.
    const std::string refusal = routes::policy_refusal(route);
    console().print(tui::markup("{} [bold]{}[/] {}", mark(route.name), route.name, route_row(route)) +
                    (refusal.empty() ? "" : tui::markup(" [red]({})[/]", refusal)));
  }
}

void remove_route(const Strings& names) {
  if (names.empty()) throw SlashCommandUsageError("Usage: /model remove <route>");
  // Just the first word is used as the route's name; an unknown one gets a message, not an
  // exception.
  if (!routes::remove_route(names[0])) return console().print_format("[red]Unknown model route: {}[/]", names[0]);
  console().print_format("[green]Removed model route {} and its stored key.[/]", names[0]);
}

void choose_route() {
  // use_model_route() makes this check too, but here it comes before the user has picked something
  // in vain.
  if (refuse_when_pinned()) return;
  const std::string selected = routes::selected_name();
  // names and rows must grow together: the picker returns a row number, which is then used as an
  // index into names. Position 0 is the default route in both.
  Strings names{std::string(DEFAULT_ROUTE)};
  std::vector<ui::Choice> rows{
      {radio_label(DEFAULT_ROUTE, selected == DEFAULT_ROUTE), "served by the backend (default)"}};
  for (const DirectRoute& route : routes::list_routes()) {
    names.push_back(route.name);
    rows.push_back({radio_label(route.name, route.name == selected), tui::escape(route_row(route))});
  }
  if (const auto index =
          ui::choose_record(rows, "Model Route", {.selected_index = position_or_first(names, selected)})) {
    return use_model_route(names[*index]);
  }
  console().print_format("[dim]Unchanged: {}. /model route {} returns to the backend.[/]", selected, DEFAULT_ROUTE);
}

// Needs at least one word, as it reads the last one. A final word made of digits is the window:
// "m1 32000" gives model m1 and window 32000, "32000" alone gives an empty model with that window,
// and "m1" alone gives window 0.
void change_model(const std::string& name, Strings words) {
  int64_t window = 0;
  if (is_digits(words.back())) {
    // Digits that do not parse to a number leave the window at 0.
    window = parse_int(words.back()).value_or(0);
    words.pop_back();
  }
  routes::set_route_model(name, words.empty() ? "" : words.front(), window);
}

void announce(const DirectRoute& route) {
  console().print_format("[green]Model route: {} — {} via {}[/]", route.name, route.model, route.base_url);
  // With an unknown window the hint spells out a full command, whose last word change_model()
  // reads as the window.
  const std::string window = route.context_window > 0
                                 ? with_thousands(route.context_window) + " tokens"
                                 : fmt::format(
                                       "unknown — budgeting with /config budget assumed_window; set it with "
                                       "/model route {} {} <tokens>",
                                       route.name, route.model);
  console().print_format("[dim]Context window: {}. Thinking: /config reasoning_effort{}[/]", window,
                         thinking_caveat(route));
  console().print(
      "[dim]Chat goes directly to this provider with your key; Qorvane does not meter it. Search, OCR and images "
      "still use the backend.[/]");
}

}  // namespace

void cmd_model_route(const Strings& args) {
  // Without a terminal there is nobody to use the picker, so the bare command reports the status
  // instead.
  if (args.empty()) return tui::stdin_is_terminal() ? choose_route() : show_status();
  const std::string& action = args.front();
  const Strings rest = after_first(args);
  // These three words match only in lower case, while "add" and "remove" match in any case. All
  // other words are taken as a route name, so "List" would be looked up as a route.
  if (action == "status") return show_status();
  if (action == "list") return list_routes();
  if (action == "help") return console().print_text(route_usage, "dim");
  if (to_lower(action) == "add") return model_route_add(rest);
  if (to_lower(action) == "remove") return remove_route(rest);
  use_model_route(action, rest);
}

void use_model_route(const std::string& name, Strings extra) {
  if (refuse_when_pinned()) return;
  // The default route is selected without a lookup, and any extra words are ignored with it.
  if (name == DEFAULT_ROUTE) {
    routes::select(name);
    return console().print_format("[green]Model route: {} — the backend serves the model.[/]", name);
  }
  const auto route = routes::get_route(name);
  if (!route) return console().print_format("[red]Unknown model route: {}[/][dim] (/model add)[/]", name);
  if (const std::string refusal = routes::policy_refusal(*route); !refusal.empty()) {
    return console().print_format("[red]Cannot use {}: {}[/]", name, refusal);
  }
  // Comes after the refusal, so a route that may not be used keeps its stored model, and before
  // the selection, so an exception from the change leaves the selection as it was.
  if (!extra.empty()) change_model(name, std::move(extra));
  routes::select(name);
  // Read again because change_model() may have altered the stored route; the earlier copy serves
  // if it is no longer found.
  announce(routes::get_route(name).value_or(*route));
}

void leave_direct_route() {
  const std::string selected = routes::selected_name();
  // Nothing is printed when the backend already serves the chat.
  if (selected == DEFAULT_ROUTE) return;
  // A new selection would have no effect while the variable overrides it, so the user is told to
  // unset it instead.
  if (is_pinned()) {
    return console().print_format("[yellow]{} still routes chat to {}; unset it to use this model.[/]",
                                  routes::ENV_OVERRIDE, selected);
  }
  routes::select(DEFAULT_ROUTE);
  console().print_format("[dim]Model route: back to {} (the backend serves the model).[/]", DEFAULT_ROUTE);
}

}  // namespace qorvane::commands
