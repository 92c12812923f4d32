#pragma once

#include <string>

#include "base/json.hpp"

/// What greets the user of a top-level instance. The texts are in `data/welcome.json`.
namespace qorvane::app {

/// Prints the banner and posts the first notices to the inbox.
void show_banner(const std::string& agent_name, const Json& sign_in);
void post_welcome_notice(std::string_view name);
/// Asks the release mirror, briefly, and posts a notice when it has a newer version. Silent otherwise.
void post_update_notice();
/// Closes the journal entry of a run whose process died, and says so in the inbox.
void close_stale_admission();

}  // namespace qorvane::app
