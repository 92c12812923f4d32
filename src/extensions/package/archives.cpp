/*
 * Reads and writes extension ZIPs through libarchive. Reading makes two passes over the same
 * bytes: check_limits adds up entry counts and declared sizes, then a second reader passes each
 * entry through checked and takes its content with read_content, which holds it to its
 * declaration. One reading function writes the result to disk; the other builds in memory the
 * package that unpacking followed by package_root would give. The two writing functions collect
 * files with walk_package and hand the whole list to write_zip, one keeping times and modes, the
 * other fixing them so that output repeats.
 */
#include "extensions/package/archives.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <map>
#include <memory>

#include "base/json.hpp"
#include "base/text.hpp"
#include "extensions/package/archive_error.hpp"
#include "extensions/package/integrity.hpp"

namespace qorvane::extensions {
namespace {

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;
using Entry = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

// libarchive reads from the caller's buffer without copying it, so `data` must outlive the
// returned reader.
Reader open_zip(std::string_view data) {
  Reader reader(archive_read_new(), archive_read_free);
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK) {
    throw ValueError(fmt::format("File is not a zip file ({})", archive_error(reader.get())));
  }
  return reader;
}

/// The next entry, or null at the end. Throws ValueError for a malformed archive.
archive_entry* next_entry(archive* reader) {
  // The entry belongs to the reader and is reused for the next header, so its name, mode and
  // content must be taken before the next call.
  archive_entry* entry = nullptr;
  const int status = archive_read_next_header(reader, &entry);
  if (status == ARCHIVE_EOF) return nullptr;
  // libarchive's failure codes are negative and fall with severity, so a warning still yields an
  // entry, while ARCHIVE_FAILED and ARCHIVE_FATAL throw.
  if (status < ARCHIVE_WARN) throw ValueError(fmt::format("Bad zip file: {}", archive_error(reader)));
  return entry;
}

void check_limits(std::string_view data) {
  const Reader reader = open_zip(data);
  size_t entries = 0;
  uint64_t declared = 0;
  while (archive_entry* entry = next_entry(reader.get())) {
    // Counted before the comparison: the 200th entry passes and the 201st throws.
    if (++entries > max_archive_entries) {
      throw ValueError(fmt::format("Extension archive contains more than {} entries.", max_archive_entries));
    }
    // An entry without a declared size adds nothing here, and read_content in turn lets it hold no
    // bytes. That pairing makes the declared total a true bound on what gets unpacked: up to
    // 20,971,520 bytes, the limit itself included.
    if (archive_entry_size_is_set(entry)) declared += static_cast<uint64_t>(archive_entry_size(entry));
    if (declared > max_unpacked_bytes) throw ValueError("Extension archive exceeds the unpacked size limit.");
  }
}

std::string read_content(archive* reader, archive_entry* entry, const std::string& name) {
  const auto declared = archive_entry_size_is_set(entry) ? static_cast<size_t>(archive_entry_size(entry)) : 0;
  std::string content;
  char buffer[64 * 1024];
  while (true) {
    const la_ssize_t got = archive_read_data(reader, buffer, sizeof buffer);
    if (got < 0) throw ValueError(fmt::format("Bad zip file: {}: {}", name, archive_error(reader)));
    if (got == 0) break;
    // Tested before the append, so the content never grows past its declaration: an entry that
    // declares 10 bytes and yields 11 is refused.
    if (content.size() + static_cast<size_t>(got) > declared) {
      throw ValueError(fmt::format("Extension archive entry is larger than it declares: {}", name));
    }
    content.append(buffer, static_cast<size_t>(got));
  }
  return content;
}

/// An entry as it may be unpacked: a file or a folder, at a place inside the target. Throws ValueError.
struct Checked {
  std::string name;
  Path destination;
  bool folder = false;
};

Checked checked(archive_entry* entry, const Path& target) {
  // libarchive can return null for the name; it becomes empty text, which the test below refuses.
  const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
  const Path destination = absolute_path(target / name);
  // `../x` would land beside the target and is refused. A name with a leading slash is refused
  // even if it would point inside the target.
  if (name.empty() || name.front() == '/' || !is_within(destination, target)) {
    throw ValueError("Unsafe archive path: " + name);
  }
  const mode_t type = archive_entry_filetype(entry);
  // Links are looked for apart from the type, because a hard link can carry the type of a regular
  // file.
  if (archive_entry_symlink(entry) || archive_entry_hardlink(entry) || type == AE_IFLNK) {
    throw ValueError("Extension archive contains a link: " + name);
  }
  if (type != AE_IFDIR && type != AE_IFREG) throw ValueError("Extension archive contains a special file: " + name);
  return {name, destination, type == AE_IFDIR};
}

bool executable(archive_entry* entry) { return (archive_entry_perm(entry) & S_IXUSR) != 0; }

void extract_entry(archive* reader, archive_entry* entry, const Path& target) {
  const Checked each = checked(entry, target);
  if (each.folder) return make_dirs(each.destination);
  // A ZIP need not list its folders, so a file's parents are made here.
  make_dirs(each.destination.parent_path());
  write_bytes(each.destination, read_content(reader, entry, each.name), executable(entry) ? 0777 : 0666);
}

/// 1980-01-01 00:00 as the ZIP format writes times, in the local zone.
time_t earliest_zip_time() {
  // tm_year counts from 1900, so 80 is 1980, and a month left at zero is January. A tm_isdst of −1
  // has mktime work out daylight saving itself.
  std::tm start{};
  start.tm_year = 80;
  start.tm_mday = 1;
  start.tm_isdst = -1;
  return std::mktime(&start);
}

// One file, held whole in memory. The lists are complete before write_zip opens its output, so a
// failed walk or read leaves no archive begun.
struct Member {
  std::string name;
  std::string content;
  time_t mtime = 0;
  mode_t mode = 0644;
};

void write_zip(const Path& output, const std::vector<Member>& members) {
  Writer writer(archive_write_new(), archive_write_free);
  archive_write_set_format_zip(writer.get());
  archive_write_set_options(writer.get(), "zip:compression=deflate");
  // Always throws, so no caller continues after it. It takes its text from the handle and must run
  // while the writer is alive.
  const auto fail = [&] {
    throw OsError(fmt::format("cannot write {}: {}", output.native(), archive_error(writer.get())), EIO);
  };
  if (archive_write_open_filename(writer.get(), output.c_str()) != ARCHIVE_OK) fail();
  for (const Member& member : members) {
    const Entry entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), member.name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), member.mode);
    // The size belongs to the header and has to be set before archive_write_header.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.content.size()));
    archive_entry_set_mtime(entry.get(), member.mtime, 0);
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) fail();
    // Returns the number of bytes written, so only a negative result is a failure, unlike the
    // calls compared with ARCHIVE_OK.
    if (archive_write_data(writer.get(), member.content.data(), member.content.size()) < 0) fail();
  }
  // Closing writes the ZIP's central directory and can still fail. It is done explicitly because
  // the deleter would drop the result.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) fail();
}

// Compares whole path components: ".git" matches `a/.git/config` but not `.gitignore`.
bool has_component(const std::string& relative, std::initializer_list<std::string_view> names) {
  return std::ranges::any_of(split(relative, "/"), [&](const std::string& part) { return is_one_of(part, names); });
}

}  // namespace

void extract_package_archive(std::string_view data, const Path& target) {
  check_limits(data);
  make_dirs(target);
  // Made absolute once, as checked compares absolute destinations with it.
  const Path root = absolute_path(target);
  const Reader reader = open_zip(data);
  while (archive_entry* entry = next_entry(reader.get())) extract_entry(reader.get(), entry, root);
}

HeldPackage read_package_archive(std::string_view data) {
  check_limits(data);
  // A notional root that gives checked something to resolve names against; nothing is written
  // there.
  const Path root("/package");
  // Applied by hand because no file is created. With a mask of 022 a folder or an executable gets
  // 0755 and any other file 0644.
  const mode_t mask = creation_mask();
  // By path below the archive's top, the last of two entries of one path winning, as an unpacking's would.
  std::map<std::string, HeldEntry> held;
  // Climbs from the parent to the root: `a/b/c.txt` adds `a/b`, then `a`. Folders already held are
  // left as they are. The lookup by path near the end relies on each parent being in `held`.
  const auto add_folders = [&](Path path) {
    for (path = path.parent_path(); !path.empty() && path != root; path = path.parent_path()) {
      const std::string name = package_path(path, root);
      held.try_emplace(name, HeldEntry{.path = name, .kind = HeldEntry::Kind::folder, .mode = 0777 & ~mask});
    }
  };
  const Reader reader = open_zip(data);
  while (archive_entry* entry = next_entry(reader.get())) {
    const Checked each = checked(entry, root);
    // An entry for the top itself has no path below the root to be held under.
    if (each.destination == root) continue;
    add_folders(each.destination);
    const std::string name = package_path(each.destination, root);
    if (each.folder) {
      held.try_emplace(name, HeldEntry{.path = name, .kind = HeldEntry::Kind::folder, .mode = 0777 & ~mask});
      continue;
    }
    const auto known = held.find(name);
    // On disk a file cannot replace a folder, so this is refused. A file that follows a file of
    // the same path simply overwrites it below.
    if (known != held.end() && known->second.kind == HeldEntry::Kind::folder)
      throw ValueError("Extension archive holds a file and a folder of one name: " + each.name);
    held[name] = HeldEntry{.path = name,
                           .bytes = read_content(reader.get(), entry, each.name),
                           .mode = (executable(entry) ? 0777 : 0666) & ~mask};
  }
  // Its one folder, when the top holds nothing else but hidden entries.
  Strings visible;
  for (const auto& [name, entry] : held)
    if (!contains(name, "/") && !name.starts_with(".")) visible.push_back(name);
  // With `pkg/` and `.meta` at the top the prefix is `pkg/`, and `.meta` drops out because it
  // lacks the prefix. With `pkg/` and `readme` the prefix is empty and everything stays.
  const bool inside = visible.size() == 1 && held.at(visible.front()).kind == HeldEntry::Kind::folder;
  const std::string prefix = inside ? visible.front() + "/" : "";
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& [name, entry] : held)
    if (name.starts_with(prefix)) files.emplace_back(name.substr(prefix.size()), entry.bytes);
  // The folders and the order of a walk; each entry then takes the mode it was given.
  HeldPackage package = package_of(files);
  for (const auto& [name, entry] : held) {
    if (!name.starts_with(prefix) || entry.kind != HeldEntry::Kind::folder) continue;
    // Brings in folders the package does not have yet, such as empty ones.
    if (!package.find(name.substr(prefix.size()))) {
      package.entries.push_back({.path = name.substr(prefix.size()), .kind = HeldEntry::Kind::folder});
    }
  }
  // Sorted by component, not as plain text, to keep a folder next to its contents: `a`, `a/c`,
  // `a-b`. Plain text would put `a-b` between the other two, since '-' sorts before '/'.
  std::ranges::sort(package.entries, [](const HeldEntry& left, const HeldEntry& right) {
    return std::ranges::lexicographical_compare(split(left.path, "/"), split(right.path, "/"));
  });
  for (HeldEntry& entry : package.entries) {
    // The pairs handed to package_of carry only names and bytes, so `held` has the last word on
    // kind and mode. at() throws for a path that is not in `held`.
    const HeldEntry& from = held.at(prefix + entry.path);
    entry.kind = from.kind;
    entry.mode = from.mode;
  }
  return package;
}

Path package_root(const Path& unpacked) {
  std::vector<Path> visible;
  for (const Path& entry : list_dir(unpacked)) {
    if (!entry.filename().native().starts_with(".")) visible.push_back(entry);
  }
  // A link to a folder is not followed as the package. An empty directory gives back `unpacked`
  // itself, as front() is read only after the count is known to be one.
  return visible.size() == 1 && is_dir(visible.front()) && !is_link(visible.front()) ? visible.front() : unpacked;
}

void write_package_archive(const Path& source, const Path& output) {
  std::vector<Member> members;
  walk_package(
      source,
      [&](const Path& path) {
        const std::string name = package_path(path, source);
        const auto stamp = file_stamp(path);
        // This covers a file named `.auth`; the second callback keeps the walk out of a directory
        // of that name.
        if (!is_file(path) || !stamp || has_component(name, {".auth"})) return;
        struct stat status{};
        // stat follows links, so a link gets the mode of the file whose content is stored. If it
        // fails, 0644 is used.
        const mode_t mode = ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 0777) : 0644;
        members.push_back({name, read_bytes(path), static_cast<time_t>(stamp->mtime_ns / 1'000'000'000), mode});
      },
      [](const Path& directory) { return directory.filename() != ".auth"; });
  write_zip(output, members);
}

void write_publication_archive(const Path& source, const Path& output) {
  std::vector<Member> members;
  const time_t fixed = earliest_zip_time();
  walk_package(source, [&](const Path& path) {
    const std::string name = package_path(path, source);
    // Links are tested separately because is_file alone would let a link to a file through.
    if (is_link(path) || !is_file(path) || ends_with_any(name, {".pyc", ".pyo"}) ||
        has_component(name, {".git", ".auth", ".venv", ".qorvane", "venv", "__pycache__", "node_modules"})) {
      return;
    }
    std::string content = read_bytes(path);
    // Only the manifest at the top has this exact relative name; one in a subfolder is stored as
    // it is. Writing it out again with a fixed indent leaves the source file's own spacing behind.
    if (name == "extension.json") {
      Json manifest = Json::parse(content);
      manifest.erase("install");
      content = manifest.dump({.indent = 2}) + "\n";
    }
    // The same time and mode for each file, so an execute bit is not published. Equal bytes also
    // depend on walk_package giving the files in a stable order.
    members.push_back({name, std::move(content), fixed, 0644});
  });
  write_zip(output, members);
}

}  // namespace qorvane::extensions
