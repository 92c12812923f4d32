#include "fleet/terminal_factory.hpp"

#include "base/env.hpp"
#include "runtime/seams.hpp"
#include "runtime/terminals.hpp"
#include "terminal/interactive_session.hpp"
#include "terminal/sub_terminal.hpp"

namespace qorvane::fleet {

std::string user_shell() { return or_default(env::get("SHELL"), "/bin/bash"); }

runtime::SessionPtr start_station_terminal(const std::string& name) {
  if (name != runtime::root_terminal) runtime::seams().terminal_controller->check_terminal_creation();
  runtime::SessionPtr session;
  try {
    if (name == runtime::root_terminal) {
      session = std::make_shared<terminal::InteractiveSession>(
          terminal::SessionOptions{.command = user_shell(), .persistent = true});
      session->start();
    } else {
      session = terminal::start_sub_terminal(user_shell());
    }
    if (!session->is_alive()) throw ValueError("Terminal did not start.");
    return session;
  } catch (...) {
    if (session) best_effort("close a terminal that failed to start", [&] { session->close(); });
    throw;
  }
}

}  // namespace qorvane::fleet
