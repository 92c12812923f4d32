#pragma once

#include <string_view>

/// Typed commands that must reach neither the history file nor a debug record.
namespace qorvane::safety {

bool is_password_command(std::string_view line);
/// A `/model add` or `/model route add` with a literal key, as opposed to a `$VARIABLE`.
bool carries_model_key(std::string_view line);
/// Either of those, `/private`, or a `/config` line that sets a secret.
bool is_private_command(std::string_view line);

}  // namespace qorvane::safety
