/*
 * Reads a gzip-compressed tar archive from memory and either writes its members to disk or holds
 * them as a package. Both ways share one reader, which checks names, skips links and special
 * files, and hands over the remaining members in archive order. Unpacking writes each as it comes,
 * while the package is built only after the whole archive has been read, with duplicates settled
 * and modes computed from the process's creation mask.
 */
#include "extensions/release/tarball.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>

#include "base/error.hpp"
#include "base/text.hpp"
#include "extensions/package/archive_error.hpp"

namespace qorvane::extensions {
namespace {

/// A member that an unpacking takes: its name below the top, and a file's content and execute bit.
struct Member {
  std::string name;
  bool folder = false;
  std::string content;
  bool executable = false;
};

/// Hands each folder and regular file of the archive over, in its order. Throws Error.
void for_each_member(std::string_view data, const std::function<void(Member)>& take) {
  const std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK) {
    throw Error(fmt::format("Not a gzip-compressed tar archive: {}", archive_error(reader.get())));
  }
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // libarchive's codes are negative and fall with severity, so a warning is accepted while a
    // failed or fatal status stops the reading.
    if (status < ARCHIVE_WARN) throw Error(fmt::format("Bad tar archive: {}", archive_error(reader.get())));
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.starts_with("./")) name.erase(0, 2);
    // Tested after the "./" prefixes are gone, so ".//etc" is seen as "/etc" and refused.
    if (contains(name, "..") || name.starts_with("/")) throw Error("Unsafe archive path: " + name);
    const mode_t type = archive_entry_filetype(entry);
    // A hard link can carry the type of a regular file, so it needs its own test. The name is
    // empty for the archive's top folder, "./".
    if (name.empty() || archive_entry_hardlink(entry) || (type != AE_IFDIR && type != AE_IFREG)) continue;
    Member member{.name = std::move(name), .folder = type == AE_IFDIR};
    if (!member.folder) {
      char buffer[64 * 1024];
      while (true) {
        const la_ssize_t got = archive_read_data(reader.get(), buffer, sizeof buffer);
        if (got < 0) throw Error(fmt::format("Bad tar archive: {}", archive_error(reader.get())));
        if (got == 0) break;
        member.content.append(buffer, static_cast<size_t>(got));
      }
      member.executable = (archive_entry_perm(entry) & S_IXUSR) != 0;
    }
    take(std::move(member));
  }
}

}  // namespace

void extract_tarball(std::string_view data, const Path& target) {
  make_dirs(target);
  for_each_member(data, [&](Member member) {
    const Path destination = target / member.name;
    if (member.folder) return make_dirs(destination);
    make_dirs(destination.parent_path());
    // An earlier file of this name is removed, so that the later member goes into a new file.
    remove_file(destination);
    write_bytes(destination, member.content, member.executable ? 0777 : 0666);
  });
}

HeldPackage read_tarball_package(std::string_view data) {
  // The last of two members of one name wins, as in an unpacking.
  std::map<std::string, Member> members;
  for_each_member(data, [&](Member member) {
    // Spellings of one path must share a key, or duplicates would go unnoticed: "bin//run" and
    // "bin/./run" both give "bin/run", and the folder "bin/" gives "bin".
    const std::string name = Path(member.name).lexically_normal().generic_string();
    const std::string key = name.ends_with('/') ? name.substr(0, name.size() - 1) : name;
    if (key.empty()) return;
    const auto known = members.find(key);
    if (known != members.end() && known->second.folder != member.folder)
      throw Error("Bad tar archive: a file and a folder of one name: " + key);
    members[key] = std::move(member);
  });
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& [name, member] : members)
    if (!member.folder) files.emplace_back(name, member.content);
  HeldPackage package = package_of(files);
  // Adds only the folders that the package does not list yet.
  for (const auto& [name, member] : members)
    if (member.folder && !package.find(name))
      package.entries.push_back({.path = name, .kind = HeldEntry::Kind::folder});
  // Comparing part by part puts "a/b" before "a-b"; plain string order would reverse them, as "-"
  // sorts before "/".
  std::ranges::sort(package.entries, [](const HeldEntry& left, const HeldEntry& right) {
    return std::ranges::lexicographical_compare(split(left.path, "/"), split(right.path, "/"));
  });
  const mode_t mask = creation_mask();
  for (HeldEntry& entry : package.entries) {
    const auto member = members.find(entry.path);
    const bool executable = member != members.end() && member->second.executable;
    // With a mask of 022, folders and executables get 0755 and other files 0644. An entry with no
    // member of its own counts as not executable.
    entry.mode = (entry.kind == HeldEntry::Kind::folder || executable ? 0777 : 0666) & ~mask;
  }
  return package;
}

}  // namespace qorvane::extensions
