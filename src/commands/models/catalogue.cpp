/*
 * Wraps the blocking model fetch with a spinner, cancellation and error printing, and works out
 * which terminal the current agent belongs to.
 */
#include "commands/models/catalogue.hpp"

#include "runtime/current_agent.hpp"
#include "runtime/terminals.hpp"
#include "tui/console.hpp"
#include "ui/blocking.hpp"

namespace qorvane::commands {

std::optional<gateway::ModelCatalogue> fetch_models(const Json& sign_in) {
  try {
    const auto status = ui::safe_status("[dim]Fetching available models… · Esc/Ctrl+C cancel[/]");
    return ui::run_cancellable_blocking(
        [sign_in](const Event& cancel) { return gateway::fetch_available_models(sign_in, cancel); });
  } catch (const ui::BlockingOperationCancelled&) {
    // Cancellation is passed on ahead of the general handler, which would otherwise be able to
    // report it as a failed fetch.
    throw;
  } catch (const std::exception& error) {
    tui::console().print_format("[red]Failed to fetch models: {}[/]", error.what());
    return std::nullopt;
  }
}

std::string current_terminal_name() {
  return or_default(runtime::agent_deployment_terminal(runtime::get_current_agent()), runtime::root_terminal);
}

}  // namespace qorvane::commands
