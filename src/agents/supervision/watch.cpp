/*
 * Carries the watchers' news out of the turn, as journal records and as warnings to the user.
 */
#include "agents/supervision/watch.hpp"

#include "runtime/journal.hpp"
#include "tui/symbols.hpp"

namespace qorvane::agents::supervision {

void journal_event(const engine::Turn& turn, std::string_view type, int64_t loop,
                   std::initializer_list<Json::Member> fields) {
  Json record = Json::object({{"loop", loop}, {"agent_id", turn.agent_or("primary")}, {"run_id", turn.run_id}});
  runtime::journal::append(type, record.merge(Json::object(fields)));
}

void warn_user(const engine::Turn& turn, std::string_view text) {
  // The callback replaces the console, so a warning is shown once; the colour markup belongs to
  // the console alone.
  if (turn.deps->tell_user) return turn.deps->tell_user(fmt::format("{} {}", tui::symbols::WARN, text));
  turn.console().print_format("[yellow]{} {}[/]", tui::symbols::WARN, text);
}

}  // namespace qorvane::agents::supervision
