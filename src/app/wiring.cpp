#include "app/wiring.hpp"

#include "commands/families.hpp"
#include "terminal/tools.hpp"

namespace qorvane::app {
namespace {

void fill_seams() {}

void register_tools() { terminal::register_terminal_tools(); }

}  // namespace

void wire_agent() {
  fill_seams();
  register_tools();
}

void wire_commands() { commands::register_help_commands(); }

}  // namespace qorvane::app
