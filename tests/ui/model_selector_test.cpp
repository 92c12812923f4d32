/*
 * Builds the model menu from fixed options and checks its rows, the marked position and the choice
 * behind each row. Rows and choices run in parallel, so the same index must lead to the same entry
 * in both.
 */
#include "ui/model_selector.hpp"

#include "base/text.hpp"
#include "tui/markup.hpp"

namespace qorvane::ui {
namespace {

TEST(ModelSelector, TellsAlikeRowsApartAndMarksAnActiveRouteInsteadOfTheModel) {
  ModelSelectorOptions options{.models = {{.id = "key/a/m1", .supply = "Activated"},
                                          {.id = "key/b/m1", .supply = "Activated"},
                                          {.id = "key/c/m1", .description = "[red]odd", .tier = "T2"}},
                               .current = "key/b/m1",
                               .routes = {{.name = "home", .preset = "custom", .base_url = "http://localhost"}},
                               .routing_settings = true};
  // Auto-routing and its settings row come first, so key/b/m1 is at 3.
  EXPECT_EQ(model_menu(options).current, 3U);

  options.active_route = "home";
  const ModelMenu menu = model_menu(options);
  Strings lines;
  // [red] survives the stripping only because the menu escaped the description. The first two
  // models look alike apart from their ids and show them in full, while the third is told apart by
  // its tier and description and shows just m1.
  for (const Choice& row : menu.rows) lines.push_back(tui::strip_markup(row.label));
  EXPECT_THAT(lines, testing::ElementsAre(
                         "  auto-routing                       Auto-routing (embedding-based)",
                         "    auto-routing settings…           Models auto may pick, everyday/complex model (defaults)",
                         "  key/a/m1                           Activated",  //
                         "  key/b/m1                           Activated",  //
                         "  m1                             T2  [red]odd",
                         " *(no model)                         home · Custom your key, direct"));
  EXPECT_EQ(menu.choices[menu.current].route, "home");
  EXPECT_EQ(menu.choices[0].model.id, "auto");
}

}  // namespace
}  // namespace qorvane::ui
