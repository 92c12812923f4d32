#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "runtime/agent_info.hpp"

/// The names in the account's sessions directory.
namespace qorvane::sessions {

/// Whose conversations are meant: one agent's, in one working directory.
struct Place {
  std::string cwd;  ///< keyed by its text, so two paths to one directory are two places
  std::string agent_id = runtime::primary_agent_id;
};

enum class FileKind { live, current, checkpoint, autosave, fork };

Path sessions_dir();
/// How the names of all files of a working directory begin.
std::string directory_key(std::string_view cwd);
/// A file that all agents of the directory share, such as "_deleted.json".
Path directory_file(std::string_view cwd, std::string_view suffix);
Path session_file(const Place& place, FileKind kind, std::string_view id);
/// The copy of the newest checkpoint.
Path newest_checkpoint_file(const Place& place);

struct FoundFile {
  Path path;
  FileStamp stamp;

  /// Seconds since it was last changed.
  Seconds age() const { return Seconds(unix_time() - stamp.mtime()); }
};
using FoundFiles = std::vector<FoundFile>;

/// The regular files whose names are `wanted`, newest first. Links are left out.
FoundFiles find_files(const std::function<bool(std::string_view name)>& wanted);
FoundFiles find_files(const Place& place, FileKind kind);
/// The checkpoints, autosaves and forks, and the copy of the newest checkpoint.
FoundFiles find_saved_files(const Place& place);

}  // namespace qorvane::sessions
