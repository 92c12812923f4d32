#include "ui/status_cache.hpp"

#include "foundation/settings.hpp"
#include "gateway/routes.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/terminals.hpp"

namespace qorvane::ui {

void sync_status_context() {
  const runtime::AgentPtr agent = runtime::get_current_agent();
  if (!agent) return;
  // A direct route serves every chat with its own model, whatever the terminal would choose.
  std::string model;
  best_effort("name the routed model", [&] { model = gateway::routes::active_model(); });
  if (model.empty()) model = runtime::resolve_agent_model(agent).model;
  best_effort("name the selected model", [&] {
    if (model.empty()) model = foundation::get_selected_model();
  });
  const std::string name = or_default(runtime::guarded(agent->name), agent->id);
  const std::string scope = or_default(runtime::agent_scope_terminal(agent), runtime::root_terminal);
  const std::string terminal = terminal_display_name(scope);
  const bool deployed = !runtime::agent_deployment_terminal(agent).empty();
  const bool down = !runtime::is_live(runtime::terminal_session(scope));

  const auto status = status_cache().lock();
  status->agent = name;
  status->terminal = terminal;
  status->deployed = deployed;
  status->terminal_down = down;
  // Without a choice of the user's, the model that the backend said it served stays shown. A choice that was just
  // withdrawn is no such model.
  const bool withdrawn = model.empty() && !status->chosen_model.empty() && status->model == status->chosen_model;
  status->model = or_default(model, withdrawn ? "auto" : or_default(status->model, "auto"));
  status->chosen_model = model;
}

}  // namespace qorvane::ui
