#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

/// Keeps text that seems to carry a password, key or token from being sent or saved. Local, and it
/// remembers nothing; a refusal never quotes the text.
namespace qorvane::safety {

QORVANE_ERROR(SecretInputError, ValueError);

/// Empty when the text may be sent, else the refusal to show. A check that cannot run refuses too.
std::string input_error(std::string_view text);
/// Throws SecretInputError with that refusal.
void require_safe_input(std::string_view text);

}  // namespace qorvane::safety
