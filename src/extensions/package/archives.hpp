#pragma once

#include <cstdint>
#include <string_view>

#include "base/files.hpp"
#include "extensions/package/held_package.hpp"

/// The `.qext` archive: a ZIP of an extension's directory, at its top or inside one folder.
namespace qorvane::extensions {

inline constexpr std::string_view archive_suffix = ".qext";
inline constexpr size_t max_archive_entries = 200;
inline constexpr uint64_t max_unpacked_bytes = 20 * 1024 * 1024;

/// Unpacks an archive that nobody vouches for into `target`, which should be fresh: a refusal may come
/// after some entries were written. The counts and sizes are checked before anything is written. Entries
/// must stay inside the target and be files or directories; a file keeps its owner's execute bit and
/// nothing else of its mode. Throws ValueError.
void extract_package_archive(std::string_view data, const Path& target);

/// The package inside an unpacked archive: its one folder, when the top holds nothing else but hidden
/// entries; otherwise the top.
Path package_root(const Path& unpacked);

/// The package inside an archive that nobody vouches for, read into memory by the rules of an unpacking and of
/// `package_root`, with the modes an unpacking would give. Throws ValueError.
HeldPackage read_package_archive(std::string_view data);

/// Archives every file below `source`, a link by its target's content, each with its own time and mode.
/// `.auth`, where an author keeps live credentials, stays out. Throws OsError.
void write_package_archive(const Path& source, const Path& output);

/// The archive that is published: regular files only, no links, no compiled code, nothing unmanaged, the
/// manifest without its install record, and fixed times and modes, so that the same files always give the
/// same bytes. Throws OsError.
void write_publication_archive(const Path& source, const Path& output);

}  // namespace qorvane::extensions
