/*
 * Finds the project directory, even after the working directory has been deleted, and looks after
 * its mode and its .gitignore entries. ensure_live_cwd moves the process to a directory that can
 * still be entered; live_cwd reduces that to a path, on which ensure_project_dir builds. The
 * .gitignore part stands alone and works on the project path it is given.
 */
#include "foundation/project.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "base/error.hpp"
#include "base/text.hpp"

namespace qorvane::foundation {

LiveCwd ensure_live_cwd(const Path& fallback) {
  // The directory is read once: only `change_dir` moves it, and that keeps `current_dir`'s last known one.
  std::error_code unreadable;
  if (Path directory = fs::current_path(unreadable); !unreadable) return {.directory = std::move(directory)};

  const Path known = current_dir();
  const Path gone = known.empty() ? fallback : known;
  std::vector<Path> candidates;
  // For /a/b/c this gives /a/b/c, /a/b and /a, then stops, since "/" has no relative part; the
  // root is added below. The deleted path itself comes first because a directory of that name may
  // exist again.
  for (Path step = gone; step.has_relative_path(); step = step.parent_path()) candidates.push_back(step);
  if (gone.is_absolute()) candidates.emplace_back("/");
  candidates.insert(candidates.end(), {fallback, user_home(), "/"});
  for (const Path& candidate : candidates) {
    // An empty fallback is passed over, and a directory that cannot be entered just leads to the
    // next candidate.
    if (!candidate.empty() && best_effort("return to the project directory", [&] { change_dir(candidate); }))
      return {current_dir(), gone};
  }
  return {.left_behind = gone};
}

Path live_cwd(const Path& fallback) {
  const Path directory = ensure_live_cwd(fallback).directory;
  return directory.empty() ? fallback : directory;
}

Path ensure_project_dir() {
  Path directory = project_dir();
  struct stat info{};
  // lstat does not follow links, so a link in this place is not taken for the folder, and the
  // chmod below never reaches its target.
  const bool folder = ::lstat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  if (!folder) {
    make_dirs(directory, 0700);
    // Something other than a real directory is still there, so its mode is left alone.
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return directory;
  }
  // Only when it differs: a change of mode that changes nothing still moves the folder's status change time.
  if (info.st_uid == ::getuid() && (info.st_mode & 07777) != 0700) {
    ::chmod(directory.c_str(), 0700);
  }
  return directory;
}

bool ensure_project_path_committable(const Path& project, std::string_view folder, const Strings& note) {
  const Path file = project / ".gitignore";
  const std::optional<std::string> text = read_text(file);
  if (!text) return false;
  Strings lines = split_lines(*text);
  for (std::string& line : lines) line = trim(line);
  const std::string exception = fmt::format("!{}/{}/", project_dir_name, folder);
  // Makes repeated calls harmless: a folder that already has its exception adds nothing.
  if (has_item(lines, exception)) return false;
  const bool ignored = std::ranges::any_of(lines, [](const std::string& line) {
    return is_one_of(line, {".qorvane", ".qorvane/", "/.qorvane", "/.qorvane/"});
  });
  if (!ignored) return false;
  // Without it the first added line would join an unfinished last line.
  std::string added = text->empty() || text->ends_with('\n') ? "" : "\n";
  added += "\n";
  for (const std::string& line : note) added += line + "\n";
  if (!has_item(lines, ".qorvane/*")) added += "!.qorvane/\n.qorvane/*\n";
  added += exception + "\n";
  try {
    append_bytes(file, added, 0644);
  } catch (const Error&) {
    return false;
  }
  return true;
}

}  // namespace qorvane::foundation
