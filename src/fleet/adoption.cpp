#include "fleet/adoption.hpp"

#include "tui/console.hpp"

namespace qorvane::fleet {

bool is_linked_session(const runtime::SessionPtr&) { return false; }
bool is_adopted_alias(const std::string&) { return false; }
std::optional<CreatedTerminal> prepare_created_terminal(const std::string&, const std::string&) { return {}; }
runtime::SessionPtr start_nested_instance(const CreatedTerminal&) {
  throw ValueError("Terminal linking is not running in this CLI");
}
void mark_created_terminal(const std::string&, const CreatedTerminal&) {}
void abandon_created_terminal(const std::string&) {}

void run_adoption_command(const Strings&) { tui::console().print_text("Terminal linking is not running in this CLI"); }
void print_adoption_state() {}

}  // namespace qorvane::fleet
