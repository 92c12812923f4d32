/*
 * Supplies the argument completion for the /model command as a table of rules, each pairing the
 * words already typed with a source of candidates. Route candidates come from the configured
 * routes through a cache, while the models for auto routing are read from what has been fetched so
 * far. The remaining entries are fixed words or terminals.
 */
#include "commands/models/completion.hpp"

#include "base/lists.hpp"
#include "commands/models/auto_routing.hpp"
#include "commands/models/routes.hpp"
#include "gateway/routes.hpp"
#include "runtime/terminals.hpp"

namespace qorvane::commands {
namespace {

namespace routes = gateway::routes;

constexpr const char* auto_model_note = "auto may pick this model";

Candidates selectable_routes() {
  Candidates rows{{std::string(routes::DEFAULT_ROUTE), "served by the backend (default)"}};
  for (const auto& route : routes::list_routes())
    rows.push_back({route.name, route.spec().label + " · " + route.model});
  // This row is a subcommand, not a route; it is here because it is typed in the same place as a
  // route name.
  rows.push_back({"list", "Routes and which one is active"});
  return rows;
}

Candidates removable_routes() {
  Candidates rows;
  for (const auto& route : routes::list_routes()) rows.push_back({route.name, route.base_url});
  return rows;
}

Candidates slot_models(const std::string& /*fragment*/, const Strings& /*words*/) {
  Candidates rows{{"off", "Let auto choose"}};
  // Read afresh on each call, so models fetched meanwhile appear; while none are known, "off"
  // stands alone.
  for (const std::string& model : known_auto_models()) rows.push_back({model, auto_model_note});
  return rows;
}

/// Goes on with a comma-separated list.
Candidates candidate_models(const std::string& fragment, const Strings& /*words*/) {
  // Splits off the finished part of the list. For "a,b,c" it keeps "a,b,"; without a comma rfind
  // gives npos, npos + 1 wraps to 0, and typed is empty.
  const std::string typed = fragment.substr(0, fragment.rfind(',') + 1);
  const Strings chosen = split_list(typed);
  Candidates rows;
  for (const std::string& model : known_auto_models()) {
    // A row repeats the finished part, so "a," with model b offers "a,b". Models already in the
    // list are left out.
    if (!has_item(chosen, model)) rows.push_back({typed + model, auto_model_note});
  }
  if (typed.empty()) rows.push_back({"all", "Every model auto serves"});
  return rows;
}

// Reads words[0] unchecked, so its rule must require a word before the cursor.
Candidates terminal_reset(const std::string& /*fragment*/, const Strings& words) {
  return runtime::get_terminal(words[0]) ? Candidates{{"reset", "Clear this terminal's override"}} : Candidates{};
}

}  // namespace

std::vector<CompletionRule> model_completions() {
  const Provider terminals = terminal_candidates({.with_term0 = true, .stationed_only = true});
  return {
      {"", terminals},
      {"", static_candidates({{"aux", "Pick the compaction/critic/memory model"},
                              {"route", "Who serves the chat: the backend or your key"},
                              {"add", "Add your own provider key"},
                              {"remove", "Delete a provider route and its key"}})},
      {"route", cached_candidates(selectable_routes)},
      {"remove", cached_candidates(removable_routes)},
      {"add ...", model_add_candidates},
      {"aux", static_candidates({{"reset", "Use the terminal's own model again"}})},
      {"routing", static_candidates({{"everyday", "Model for everyday tasks"},
                                     {"complex", "Model for complex tasks: design, debugging, refactoring"},
                                     {"candidates", "Models auto may pick, comma-separated"},
                                     {"reset", "Back to defaults: auto picks from every model"}})},
      {"routing everyday|complex", slot_models},
      {"routing candidates", candidate_models},
      {"aux", terminals},
      {"*", terminal_reset},
  };
}

}  // namespace qorvane::commands
