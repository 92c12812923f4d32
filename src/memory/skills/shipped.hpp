#pragma once

#include <string>

#include "base/data.hpp"
#include "base/text.hpp"

/// The skills that come with the program. Users get copies, which are theirs to edit.
namespace qorvane::memory {

inline Path shipped_skills_dir() { return data_path("default_skills"); }

/// SHA-256 over the names and contents of a skill's files. Throws OsError.
std::string directory_digest(const Path& directory);

/// Copies the missing ones into the user's root and upgrades the copies that nobody has touched.
/// Returns the names of both. A skill that fails is left for the next call.
Strings ensure_bundled_skills_installed(const Path& shipped_root = shipped_skills_dir());

}  // namespace qorvane::memory
