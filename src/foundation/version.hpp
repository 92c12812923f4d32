#pragma once

#include <string_view>

namespace qorvane::foundation {

/// Sent to gateways, and compared with the release manifest's.
inline constexpr std::string_view VERSION = "1.32.5b5";
/// What `--version` prints.
inline constexpr std::string_view RELEASE_NAME = "qorvane-cli-beta v4";

}  // namespace qorvane::foundation
