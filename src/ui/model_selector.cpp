/*
 * Builds the list of models and direct routes, shows it in a dialog and turns the picked row back
 * into a choice. Rows and choices are parallel vectors that add_row extends together, so a row's
 * index is also the index of its choice. The auto-routing row comes first, then the optional
 * settings row, the models and the routes.
 */
#include "ui/model_selector.hpp"

#include "base/utf8.hpp"
#include "gateway/auto_routing.hpp"
#include "tui/markup.hpp"
#include "tui/symbols.hpp"

namespace qorvane::ui {
namespace {

namespace routes = gateway::routes;
using gateway::ModelRow;
using Kind = ModelChoice::Kind;

constexpr int name_width = 30;
constexpr int tier_width = 3;

struct Columns {
  std::string name;
  std::string tier;
  std::string detail;  ///< markup

  bool operator==(const Columns&) const = default;
};

void add_row(ModelMenu& menu, const Columns& columns, bool is_current, ModelChoice choice) {
  // Taken before the push, the size is the index of the new row. If no row is current, the index
  // stays 0, the auto-routing row.
  if (is_current) menu.current = menu.rows.size();
  const std::string start = tui::markup("{}[cyan]{}[/] {} ", is_current ? " *" : "  ",
                                        pad_cells(columns.name, name_width), pad_cells(columns.tier, tier_width));
  // The detail is already markup and is joined on as it stands, so whoever fills it must escape
  // plain text first.
  menu.rows.push_back({.label = start + columns.detail});
  menu.choices.push_back(std::move(choice));
}

Columns model_columns(const ModelRow& model) {
  // The first non-empty text wins: the model's supply, then its description, then the label of its
  // provider.
  const std::string supply =
      or_default(model.supply, or_default(model.description, gateway::model_supply_label(model.provider)));
  return {gateway::model_display_name(model.id), model.tier, tui::escape(supply)};
}

Columns route_columns(const routes::DirectRoute& route) {
  // An empty refusal means that policy allows the route. A refused route is still listed, with the
  // reason in red.
  const std::string refusal = routes::policy_refusal(route);
  const std::string state = refusal.empty() ? "[dim]your key, direct[/]" : tui::styled(refusal, "red");
  return {.name = or_default(route.model, "(no model)"),
          .detail = tui::markup("{} {} {} ", route.name, tui::symbols::BULLET, route.spec().label) + state};
}

Columns settings_columns() {
  const bool untouched = is_default(gateway::auto_routing::load());
  return {.name = "  auto-routing settings…",
          .detail = tui::markup("Models auto may pick, everyday/complex model [dim]({})[/]",
                                untouched ? "defaults" : "customised")};
}

}  // namespace

ModelMenu model_menu(const ModelSelectorOptions& options) {
  const bool on_gateway = is_one_of(options.active_route, {"", routes::DEFAULT_ROUTE});
  // With a direct route active this is empty, so that the auto-routing row isn't marked beside the
  // route's.
  const std::string current = on_gateway ? or_default(options.current, "auto") : "";
  ModelMenu menu;
  add_row(menu, {.name = "auto-routing", .detail = "Auto-routing (embedding-based)"}, current == "auto",
          {.model = {.id = "auto"}});
  if (options.routing_settings) add_row(menu, settings_columns(), false, {.kind = Kind::routing_settings});

  std::vector<Columns> all;
  std::ranges::transform(options.models, std::back_inserter(all), model_columns);
  for (size_t at = 0; at < all.size(); ++at) {
    const ModelRow& model = options.models[at];
    Columns columns = all[at];
    // Counts in the unchanged list, where a row always matches itself once. Two models with equal
    // name, tier and detail therefore both show their ids, not just the second one.
    if (std::ranges::count(all, columns) > 1) columns.name = model.id;
    add_row(menu, columns, model.id == current, {.model = model});
  }
  for (const routes::DirectRoute& route : options.routes) {
    add_row(menu, route_columns(route), route.name == options.active_route, {.kind = Kind::route, .route = route.name});
  }
  return menu;
}

std::optional<ModelChoice> show_model_selector(const ModelSelectorOptions& options) {
  // Tested on the options, because the menu itself is never empty: it has the auto-routing row in
  // any case.
  if (options.models.empty() && options.routes.empty()) return std::nullopt;
  ModelMenu menu = model_menu(options);
  const std::string arrows = std::string(tui::symbols::ARROW_U) + tui::symbols::ARROW_D;
  const Selection selection =
      select_dialog(std::move(menu.rows), {.title = "Models — choose with " + arrows + " and Enter",
                                           .selected_index = menu.current,
                                           .hint = arrows + "/wheel navigate  ↵ or click twice select  Esc/q cancel"});
  // Only the rows were moved into the dialog, so the choices are still there to look up.
  return selection ? std::optional(menu.choices[*selection.index]) : std::nullopt;
}

}  // namespace qorvane::ui
