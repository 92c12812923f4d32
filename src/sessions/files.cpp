/*
 * Builds the names of session files and finds files by those names. A name joins a key for the
 * directory, a part for any agent but the primary one, a word for the kind, and an id. All
 * searches run through one scan of the sessions directory, which tests names before it looks at
 * the files themselves.
 */
#include "sessions/files.hpp"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/enum_names.hpp"
#include "base/hash.hpp"
#include "foundation/paths.hpp"
#include "runtime/session_id.hpp"

namespace qorvane::sessions {
namespace {

// The words follow the order of FileKind, so a checkpoint is "resume" and an autosave "session".
// They are part of names on disk: changing one would leave existing files unfound.
constexpr EnumNames<FileKind, 5> kind_words{{"live", "current", "resume", "session", "fork"}};

std::string place_prefix(const Place& place) {
  const bool primary = place.agent_id.empty() || place.agent_id == runtime::primary_agent_id;
  return directory_key(place.cwd) + (primary ? "" : "__ag_" + runtime::safe_id(place.agent_id));
}

std::string kind_prefix(const Place& place, FileKind kind) {
  // The closing underscore matters: it keeps the newest checkpoint's copy, which ends in
  // "_resume.json", out of a search for checkpoints.
  return fmt::format("{}_{}_", place_prefix(place), kind_words.name(kind));
}

}  // namespace

Path sessions_dir() { return foundation::account_path(foundation::AccountPath::sessions_dir); }

// Gives 16 hex digits whatever the length of the path. Different directories could in principle
// share them, so readers also compare the record's cwd.
std::string directory_key(std::string_view cwd) { return sha256_hex(cwd).substr(0, 16); }

Path directory_file(std::string_view cwd, std::string_view suffix) {
  return sessions_dir() / directory_key(cwd).append(suffix);
}

Path session_file(const Place& place, FileKind kind, std::string_view id) {
  return sessions_dir() / (kind_prefix(place, kind) + runtime::safe_id(id) + ".json");
}

Path newest_checkpoint_file(const Place& place) { return sessions_dir() / (place_prefix(place) + "_resume.json"); }

FoundFiles find_files(const std::function<bool(std::string_view name)>& wanted) {
  // The directory holds the files of all projects and is read at every start: look at names first.
  const Path directory = sessions_dir();
  // A directory that cannot be opened gives an empty result, and closedir is then not called.
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(directory.c_str()), closedir);
  FoundFiles found;
  while (const dirent* entry = listing ? readdir(listing.get()) : nullptr) {
    if (!wanted(entry->d_name)) continue;
    Path path = directory / entry->d_name;
    // Some file systems do not report the type in the listing. Only then is the disk asked, and
    // links are ruled out separately.
    const bool regular = entry->d_type == DT_UNKNOWN ? is_file(path) && !is_link(path) : entry->d_type == DT_REG;
    // A file that vanished since it was listed has no stamp and is left out.
    if (const auto stamp = regular ? file_stamp(path) : std::nullopt) found.push_back({std::move(path), *stamp});
  }
  // Callers rely on this order when they take the first match or only the first few files.
  std::ranges::sort(found, std::greater(), [](const FoundFile& file) { return file.stamp.mtime_ns; });
  return found;
}

FoundFiles find_files(const Place& place, FileKind kind) {
  const std::string prefix = kind_prefix(place, kind);
  return find_files([&](std::string_view name) { return name.starts_with(prefix) && name.ends_with(".json"); });
}

FoundFiles find_saved_files(const Place& place) {
  const std::string checkpoints = kind_prefix(place, FileKind::checkpoint);
  const std::string autosaves = kind_prefix(place, FileKind::autosave);
  const std::string forks = kind_prefix(place, FileKind::fork);
  // The copy has no id part and is compared by its full name.
  const std::string newest = newest_checkpoint_file(place).filename();
  return find_files([&](std::string_view name) {
    return name == newest || (starts_with_any(name, {checkpoints, autosaves, forks}) && name.ends_with(".json"));
  });
}

}  // namespace qorvane::sessions
