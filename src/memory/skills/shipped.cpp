#include "memory/skills/shipped.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/data.hpp"
#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "memory/skills/skill_file.hpp"

namespace qorvane::memory {
namespace {

constexpr const char* seeded_marker = ".bundled-digest";
/// Written after a pass that seeded everything: what the shipped skills and their copies looked like then.
constexpr const char* seed_stamp_name = ".bundled-stamp";

Path beside(const Path& copy, std::string_view purpose) {
  return copy.parent_path() / fmt::format(".{}.{}", copy.filename().native(), purpose);
}

/// Whether the copy is still some version that was shipped.
bool is_untouched(const Path& copy, const std::string& digest, const Path& shipped_root) {
  const std::string seeded = trim(try_read_bytes(copy / seeded_marker).value_or(""));
  if (!seeded.empty() && is_valid_utf8(seeded)) return seeded == digest;
  const Json history = foundation::load_json(shipped_root / ".shipped-digests.json");
  return has_item(history["skills"][copy.filename().native()].strings(), digest);
}

/// A shipped skill's files as the install holds them, each read once: its digest and its copy are made of these
/// bytes, never of the files read again.
struct ShippedFile {
  Path name;
  std::string bytes;
  bool runs = false;
};

std::vector<ShippedFile> read_shipped(const Path& shipped) {
  std::vector<ShippedFile> files;
  for (const Path& file : skill_files(shipped)) {
    std::string bytes = vouched_data_bytes(shipped / file);
    const bool runs = (fs::status(shipped / file).permissions() & fs::perms::owner_exec) != fs::perms::none;
    files.push_back({file, std::move(bytes), runs});
  }
  return files;
}

std::string digest_of(const std::vector<ShippedFile>& files) {
  std::string content;
  for (const ShippedFile& file : files) {
    if (file.name != seeded_marker) content += file.name.native() + '\0' + file.bytes + '\0';
  }
  return sha256_hex(content);
}

/// Staged, so that a crash never leaves half a skill, which would pass for the user's own edit.
void install(const std::vector<ShippedFile>& files, const Path& copy, const std::string& digest) {
  const Path staged = beside(copy, "upgrading");
  const Path old = beside(copy, "old");
  for (const ShippedFile& file : files) {
    make_dirs((staged / file.name).parent_path());
    write_bytes(staged / file.name, file.bytes, file.runs ? 0777 : 0666);
  }
  write_bytes(staged / seeded_marker, digest + "\n");
  if (entry_exists(copy)) rename_path(copy, old);
  rename_path(staged, copy);
  remove_tree(old);
}

/// True when it installed the skill.
bool seed(const Path& shipped) {
  const Path copy = foundation::skills_dir() / shipped.filename();
  const std::vector<ShippedFile> files = read_shipped(shipped);
  const std::string digest = digest_of(files);
  remove_tree(beside(copy, "upgrading"));
  remove_tree(beside(copy, "old"));
  if (entry_exists(copy)) {
    if (!is_dir(copy)) return false;
    const std::string present = directory_digest(copy);
    if (present == digest || !is_untouched(copy, present, shipped.parent_path())) return false;
  }
  install(files, copy, digest);
  return true;
}

/// Stamps of entries: their kinds, inodes, sizes and times, and the newest of those times. Directories are read
/// through their descriptors, so that no long path is walked again for each entry.
struct Stamps {
  std::string text;
  int64_t newest_ns = INT64_MIN;

  /// With everything below a directory that is no link, but the interpreter's caches, which no digest counts.
  /// Gives the names of the directories directly in it.
  Strings add(const Path& path) {
    Strings directories;
    add_at(AT_FDCWD, path.c_str(), path.native(), &directories);
    return directories;
  }

 private:
  /// The entry's kind, 0 when it is missing.
  mode_t add_at(int directory, const char* name, std::string_view shown, Strings* directories = nullptr) {
    struct stat info{};
    if (::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      fmt::format_to(std::back_inserter(text), "{} -\n", shown);
      return 0;
    }
    const auto ns = [](const timespec& time) { return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; };
    fmt::format_to(std::back_inserter(text), "{} {:o} {} {} {} {}\n", shown, info.st_mode, info.st_ino, info.st_size,
                   ns(info.st_mtim), ns(info.st_ctim));
    newest_ns = std::max({newest_ns, ns(info.st_mtim), ns(info.st_ctim)});
    if (S_ISDIR(info.st_mode)) add_below(directory, name, shown, directories);
    return info.st_mode;
  }

  void add_below(int parent, const char* name, std::string_view shown, Strings* directories) {
    const int inner = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* listing = inner < 0 ? nullptr : ::fdopendir(inner);
    if (listing == nullptr) {
      if (inner >= 0) ::close(inner);
      text += "unreadable\n";
      return;
    }
    Strings names;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view each = entry->d_name;
      if (each != "." && each != ".." && each != "__pycache__") names.emplace_back(each);
    }
    std::ranges::sort(names);
    for (const std::string& each : names) {
      const mode_t kind = add_at(inner, each.c_str(), fmt::format("{}/{}", shown, each));
      if (directories != nullptr && S_ISDIR(kind)) directories->push_back(each);
    }
    ::closedir(listing);
  }
};

/// Any change to a file of a shipped skill or of a copy, a copy removed or a leftover of an upgrade tells, without
/// reading a file: a pass would do the same again while this stays the same. Empty while a file changed in the
/// last moments, since it may change again within the same tick of the clock.
std::string seed_stamp(const Path& shipped_root) {
  constexpr int64_t settled_ns = 100'000'000;
  const int64_t taken_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Stamps stamps;
  const Strings skills = stamps.add(shipped_root);
  const Path user_root = foundation::skills_dir();
  std::set<std::string> present;
  for (const Path& entry : list_dir(user_root)) present.insert(entry.filename());
  for (const std::string& name : skills) {
    if (present.contains(name)) {
      stamps.add(user_root / name);
    } else {
      stamps.text += name + " missing\n";
    }
    for (const char* leftover : {"upgrading", "old"}) {
      if (present.contains(fmt::format(".{}.{}", name, leftover))) stamps.text += name + " left " + leftover + "\n";
    }
  }
  return stamps.newest_ns < taken_ns - settled_ns ? sha256_hex(stamps.text) : "";
}

Path seed_stamp_path() { return foundation::skills_dir() / seed_stamp_name; }

}  // namespace

std::string directory_digest(const Path& directory) {
  std::vector<ShippedFile> files;
  for (const Path& file : skill_files(directory)) files.push_back({file, read_bytes(directory / file)});
  return digest_of(files);
}

Strings ensure_bundled_skills_installed(const Path& shipped_root) {
  std::string stamp;
  best_effort("read the shipped skills stamp", [&] { stamp = seed_stamp(shipped_root); });
  if (!stamp.empty() && trim(try_read_bytes(seed_stamp_path()).value_or("")) == stamp) return {};
  // Two processes would share the staging directories.
  ScopeExit lock;
  best_effort("lock the skills seed",
              [&] { lock = foundation::guard(foundation::skills_dir() / ".seed.lock", foundation::LockRank::claim); });
  Strings installed;
  bool all_seeded = true;
  for (const Path& shipped : list_dir(shipped_root)) {
    all_seeded = best_effort("seed a shipped skill",
                             [&] {
                               if (is_dir(shipped) && seed(shipped)) installed.push_back(shipped.filename());
                             }) &&
                 all_seeded;
  }
  // A skill that failed is tried again by the next pass.
  if (all_seeded) {
    best_effort("write the shipped skills stamp", [&] {
      if (const std::string done = seed_stamp(shipped_root); !done.empty()) {
        write_atomic(seed_stamp_path(), done + "\n", {.sync = false});
      }
    });
  }
  return installed;
}

}  // namespace qorvane::memory
