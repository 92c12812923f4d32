/*
 * Holds a package in memory between reading and installing. Entries come either from a folder on
 * disk, through read_package, or from a list of paths and contents, through package_of, and both
 * give them in the same walk order. integrity_of hashes the held bytes and write_package puts
 * those same bytes on disk, so neither returns to the source folder. The order matters to both: it
 * fixes the hash, and it puts a folder ahead of what lies in it.
 */
#include "extensions/package/held_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "extensions/package/integrity.hpp"

namespace qorvane::extensions {
namespace {

constexpr std::string_view cache_folder = "__pycache__";

// Compares whole components, so "a/__pycache__/m.pyc" counts and "my__pycache__/m.py" does not.
bool in_cache(std::string_view path) {
  return std::ranges::any_of(split(path, "/"), [](const std::string& part) { return part == cache_folder; });
}

/// A regular file's bytes and mode, read through one descriptor that no link can redirect.
std::pair<std::string, mode_t> read_regular(const Path& file) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type test on the
  // opened descriptor then turns it away.
  const Fd fd = open_file(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat info{};
  if (fstat(fd.get(), &info) != 0) throw OsError(errno, file.native());
  if (!S_ISREG(info.st_mode)) throw OsError(fmt::format("not a regular file: {}", file.native()), EINVAL);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  return {read_all(fd.get()), info.st_mode & 07777};
}

}  // namespace

const HeldEntry* HeldPackage::find(std::string_view path) const {
  const auto found = std::ranges::find(entries, path, &HeldEntry::path);
  return found == entries.end() ? nullptr : &*found;
}

HeldEntry* HeldPackage::find(std::string_view path) { return const_cast<HeldEntry*>(std::as_const(*this).find(path)); }

HeldPackage read_package(const Path& directory) {
  HeldPackage package;
  walk_package(directory, [&](const Path& entry) {
    HeldEntry held{.path = package_path(entry, directory)};
    held.cache = in_cache(held.path);
    struct stat info{};
    // lstat describes a link itself; stat would report its target, and the link would be held as a
    // file or folder.
    if (lstat(entry.c_str(), &info) != 0) throw OsError(errno, entry.native());
    if (S_ISLNK(info.st_mode)) {
      held.kind = HeldEntry::Kind::link;
      held.bytes = fs::read_symlink(entry).native();
    } else if (S_ISDIR(info.st_mode)) {
      held.kind = HeldEntry::Kind::folder;
      held.mode = info.st_mode & 07777;
    } else {
      std::tie(held.bytes, held.mode) = read_regular(entry);
    }
    package.entries.push_back(std::move(held));
  });
  return package;
}

HeldPackage package_of(const std::vector<std::pair<std::string, std::string>>& files) {
  HeldPackage package;
  const auto add_folders = [&](const Path& path) {
    Path folder;
    // Stops before the last component, which is the file: "a/b/c.txt" adds "a", then "a/b". An
    // empty path would break std::next, so the caller refuses it first.
    for (auto part = path.begin(); std::next(part) != path.end(); ++part) {
      folder /= *part;
      if (!package.find(folder.generic_string()))
        package.entries.push_back({.path = folder.generic_string(), .kind = HeldEntry::Kind::folder, .mode = 0700});
    }
  };
  for (const auto& [name, content] : files) {
    // Normalizing first folds inner steps, so "a/../b" becomes "b", and a path that climbs out is
    // left with ".." as its first component.
    const Path path = Path(name).lexically_normal();
    if (path.empty() || path.is_absolute() || *path.begin() == "..")
      throw ValueError(fmt::format("not a path inside the package: {}", name));
    add_folders(path);
    package.entries.push_back({.path = path.generic_string(), .bytes = content, .cache = in_cache(name)});
  }
  // The order of a walk: depth first, each level by name.
  std::ranges::sort(package.entries, [](const HeldEntry& left, const HeldEntry& right) {
    // Whole strings would sort "a-b" before "a/b", since "-" is below "/", and the integrity would
    // then differ from that of the same package read from disk.
    return std::ranges::lexicographical_compare(split(left.path, "/"), split(right.path, "/"));
  });
  return package;
}

mode_t creation_mask() {
  for (const std::string& line : split_lines(try_read_bytes("/proc/self/status").value_or(""))) {
    if (!line.starts_with("Umask:")) continue;
    const std::string digits = trim(line.substr(6));
    // Only octal digits reach stoul, which would throw on text without a number: "0022" gives 022.
    if (!digits.empty() && digits.find_first_not_of("01234567") == std::string::npos)
      return static_cast<mode_t>(std::stoul(digits, nullptr, 8) & 0777);
  }
  return 022;
}

std::string integrity_of(const HeldPackage& package) {
  Strings lines;
  for (const HeldEntry& entry : package.entries) {
    // The line format and the "\n" join must stay equal to those in compute_integrity, or the two
    // fingerprints of one package would differ.
    if (entry.kind == HeldEntry::Kind::file) lines.push_back(fmt::format("{}:{}", entry.path, sha256_hex(entry.bytes)));
  }
  return sha256_hex(join(lines, "\n"));
}

void write_package(const HeldPackage& package, const Path& directory) {
  make_dirs(directory);
  for (const HeldEntry& entry : package.entries) {
    if (entry.cache) continue;
    const Path destination = directory / entry.path;
    switch (entry.kind) {
      case HeldEntry::Kind::folder:
        make_dirs(destination);
        break;
      case HeldEntry::Kind::link:
        fs::create_symlink(entry.bytes, destination);
        break;
      case HeldEntry::Kind::file: {
        // A new file of its own: an entry that another process put there first fails the install instead.
        const Fd file = open_file(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry.mode);
        // The process's mask reduces the mode given to open, so fchmod sets it exactly: 0664 under
        // a mask of 022 would otherwise end as 0644.
        if (!write_all(file.get(), entry.bytes) || fchmod(file.get(), entry.mode) != 0)
          throw OsError(errno, destination.native());
        break;
      }
    }
  }
}

}  // namespace qorvane::extensions
