#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"

/// What the model may read of credential material, whatever command printed it. A rule that judges a command by
/// its words cannot follow a path that a command makes (`S=$(…)`, `read`, a sourced file), so what reaches the model
/// is judged by its content too: the block of a private key, and every secret value that the known credential
/// stores (keys, cloud logins, tokens) and this program's own keys and sign-in hold, are masked wherever they
/// appear. An encoding of them (base64, a hex dump, an archive) is not recognised.
namespace qorvane::safety {

inline constexpr std::string_view masked_credential = "[CREDENTIAL REDACTED]";

/// The text with every private key block and every known secret value replaced by `masked_credential`. A key
/// block whose end is missing is masked to the end of the text. Never throws.
std::string mask_credential_content(std::string_view text);
/// The same, in every string inside `value` (a tool's result, a message). True when something was masked.
bool mask_credential_content(Json& value);
/// Whether some string inside `value` holds what `mask_credential_content` masks; reads without copying.
bool holds_credential_content(const Json& value);

}  // namespace qorvane::safety
