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
/// The text with every value that the check finds replaced by `label`, and also the value of a variable whose name
/// speaks of a secret (`AWS_SECRET_ACCESS_KEY=…`); where a pattern marks no value, such as a key's own shape, the
/// whole match goes. For what is kept and sent later, where refusing is not an answer. Throws RegexError.
std::string mask_secrets(std::string_view text, std::string_view label = "[REDACTED]");

}  // namespace qorvane::safety
