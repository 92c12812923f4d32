/*
 * Lists one directory, without descending, as names with a coarse type, sorted by name so that the
 * order does not depend on the file system.
 */
#include "tools/tree/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/error.hpp"

namespace qorvane::tools {
namespace {

DirectoryEntry::Type type_of(DIR* stream, const dirent& entry) {
  unsigned type = entry.d_type;
  struct stat status{};
  // Some file systems leave the type unknown, and only then is the entry examined. Links are not
  // followed, so a link to a directory stays a link; if the call fails, the entry counts as
  // `other`.
  if (type == DT_UNKNOWN && ::fstatat(::dirfd(stream), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    type = IFTODT(status.st_mode);
  }
  using enum DirectoryEntry::Type;
  return type == DT_DIR ? directory : type == DT_LNK ? link : other;
}

}  // namespace

std::vector<DirectoryEntry> read_directory(const Path& directory) {
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(directory.c_str()), ::closedir);
  if (!stream) throw OsError(errno, directory.native());
  std::vector<DirectoryEntry> entries;
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), type_of(stream.get(), *entry)});
  }
  std::ranges::sort(entries, {}, &DirectoryEntry::name);
  return entries;
}

}  // namespace qorvane::tools
