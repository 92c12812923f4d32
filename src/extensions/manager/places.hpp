#pragma once

#include <optional>
#include <string>

#include "base/files.hpp"

namespace qorvane::extensions {

/// Where an install of that name goes: the account's root, or the project's.
Path install_target(const std::string& name, bool global);
/// The installed copy that counts, the project's first; nothing when neither root has one.
std::optional<Path> installed_directory(const std::string& name);

}  // namespace qorvane::extensions
