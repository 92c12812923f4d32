#pragma once

#include "base/text.hpp"
#include "commands/table.hpp"

/// Direct routes at the prompt: `/model route`, `/model add` and `/model remove`.
namespace qorvane::commands {

/// `args` are the words after "route"; those of the other two forms begin with "add" or "remove".
void cmd_model_route(const Strings& args);
/// Makes it this terminal's route and says so, or why not. `extra` is an optional model and an optional window.
void use_model_route(const std::string& name, Strings extra = {});
/// Lets the backend serve the chat again, after one of its models was chosen.
void leave_direct_route();

/// The wizard. It asks for whatever the words after "add" leave out, and saves nothing before the key has worked.
void model_route_add(const Strings& args);
/// What may follow `words`, the first of which is "add". It may ask the provider for its models.
Candidates model_add_candidates(const std::string& fragment, const Strings& words);

}  // namespace qorvane::commands
