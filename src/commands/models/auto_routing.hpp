#pragma once

#include "base/json.hpp"
#include "base/text.hpp"

namespace qorvane::commands {

/// `/model routing` with the words after it. Without any, at a terminal, the editor opens.
void cmd_model_routing(const Strings& args, const Json& sign_in);
/// The models that "auto" may pick, as far as they have been fetched.
Strings known_auto_models();

}  // namespace qorvane::commands
