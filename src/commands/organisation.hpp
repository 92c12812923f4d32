#pragma once

#include "base/text.hpp"

namespace qorvane::commands {

/// `/v enterprise [on|off|gateway] [--force]`, given the words after "enterprise".
void organisation_command(const Strings& words);

}  // namespace qorvane::commands
