#include "app/wiring.hpp"

#include "commands/families.hpp"
#include "gateway/seams.hpp"
#include "runtime/model_window.hpp"
#include "terminal/tools.hpp"
#include "tools/catalog/wire.hpp"
#include "tools/coordination/coordinator.hpp"
#include "tools/register.hpp"
#include "work/tools.hpp"

namespace qorvane::app {
namespace {

gateway::ToolOffer offer_tools(bool unified, const std::optional<std::set<std::string>>& allowed_names) {
  const auto wire = tools::to_openai_tools(unified, allowed_names);
  return {.schemas = gateway::SharedJson(wire, &wire->schemas), .name_map = wire->internal_of};
}

void fill_seams() {
  gateway::seams().offer_tools = offer_tools;
  gateway::seams().note_model_capability = runtime::note_model_capability;
  terminal::set_workspace_watcher(
      [](const std::string& command) { return tools::get_coord().note_shell_change(command); });
}

void register_tools() {
  terminal::register_terminal_tools();
  tools::register_file_tools();
  tools::register_discovery_tools();
  work::register_work_tools();
}

}  // namespace

void wire_agent() {
  fill_seams();
  register_tools();
}

void wire_commands() { commands::register_help_commands(); }

}  // namespace qorvane::app
