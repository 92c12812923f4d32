#pragma once

#include "base/files.hpp"
#include "base/text.hpp"

/// Moves the flat hidden files of early installations into the home and project directories.
namespace qorvane::foundation {

/// Each item by its description.
struct MigrationReport {
  Strings migrated;
  Strings skipped;
  Strings errors;  ///< "<description>: error: <reason>"
};

bool needs_migration();
/// The old files and directories in the user's home that the next start moves into the root home.
std::vector<Path> legacy_home_items();
/// Copies each item, then renames the old one to "<name>.bak". Nothing that exists is overwritten, and one
/// failure does not stop the rest. `verbose` reports on standard output. Throws only as `ensure_home` does.
MigrationReport migrate_all(bool verbose = true);

}  // namespace qorvane::foundation
