#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "memory/memories/record.hpp"

/// The account's memory directory: one file for each memory, and an index for people to read.
/// The changes here throw OsError, ValueError and PrivateFileError.
namespace qorvane::memory {

inline constexpr size_t max_memory_name_chars = 80;

Path memory_dir();
Path archive_dir();
/// Creates the directory and its index, and once in a process gives old files a scope.
void ensure_memory_dir();

/// New names are lower-case slugs; those of older stores may have capitals, dots and blanks.
enum class NameRule { strict, legacy };
/// Any text as a lower-case name with hyphens; empty when nothing of it can be kept.
std::string memory_slug(std::string_view text);
/// The live file of that name, which need not exist.
Path memory_path(std::string_view name, NameRule rule);

struct LiveFile {
  Path path;
  FileState state;
};
/// The memory files that may be read, by name. Reads none of them.
std::vector<LiveFile> scan_live_files();
/// Counts this process's changes, which may come faster than file times tell.
uint64_t change_count();

/// Parsed once for each state of the file; null when it is unreadable. Asks no private-file rule.
std::shared_ptr<const MemoryRecord> load_record(const Path& path);
/// A live memory, fresh from disk, once the rules allow changing it and the index.
MemoryRecord open_for_change(std::string_view name);
/// Writes a live record and its index line.
void save_record(const MemoryRecord& record);
/// Removes a live file and its index lines.
void remove_record(const Path& path);

}  // namespace qorvane::memory
