#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"

/// Files and paths. Questions never throw; operations that must succeed throw OsError.
namespace qorvane {

namespace fs = std::filesystem;
using Path = fs::path;

/// What tells one state of a file from another: the key of caches of its content.
struct FileStamp {
  int64_t mtime_ns = 0;
  int64_t size = 0;
  uint64_t inode = 0;

  double mtime() const { return static_cast<double>(mtime_ns) / 1e9; }
  bool operator==(const FileStamp&) const = default;
};
/// Follows links. No value when there is no such file.
std::optional<FileStamp> file_stamp(const Path& path);

/// A stamp with the time of the file's last change of status, which every write moves and no tool can set back: an
/// edit in place that keeps the size, the inode and the modification time (`cp -p`, `touch -r`) still tells.
struct FileState {
  FileStamp stamp;
  int64_t ctime_ns = 0;
  uint64_t device = 0;

  bool operator==(const FileState&) const = default;
};
/// Follows links. No value when there is no such file.
std::optional<FileState> file_state(const Path& path);

/// The wall clock, in nanoseconds since 1970, as the kernel stamps files: `advance_clock` does not move it.
int64_t wall_clock_ns();
/// A file's times move by the kernel's coarse clock, so a change within the same tick as a look at the file can
/// leave them as they were. A state seen by a look that began at `looked_ns` (`wall_clock_ns`) vouches for the
/// content only once its times lie well behind the look.
bool settled(const FileState& state, int64_t looked_ns);

/// These three follow links.
bool path_exists(const Path& path);
bool is_file(const Path& path);
bool is_dir(const Path& path);
/// True for a dangling link too.
bool is_link(const Path& path);
/// Whether anything has that name, a dangling link included.
bool entry_exists(const Path& path);

/// `open` with close-on-exec.
Fd open_file(const Path& path, int flags, mode_t mode = 0666);
std::string read_bytes(const Path& path, size_t limit = SIZE_MAX);
std::optional<std::string> try_read_bytes(const Path& path, size_t limit = SIZE_MAX);
/// The content as valid UTF-8 (lossy), line ends untouched; no value when it cannot be read.
std::optional<std::string> read_text(const Path& path);
/// The last `limit` bytes; no value when the file cannot be read.
std::optional<std::string> read_tail(const Path& path, size_t limit);

/// Rewrites the file in place, through links. `mode` applies to a new file.
void write_bytes(const Path& path, std::string_view bytes, mode_t mode = 0666);
/// Appends with one write and never through a link.
void append_bytes(const Path& path, std::string_view bytes, mode_t mode = 0600);

struct AtomicWrite {
  /// Without one, an existing file's permissions are kept and a new file gets the usual ones.
  std::optional<mode_t> mode;
  /// Whether the content reaches the disk before the rename. Off for what can be made again.
  bool sync = true;
  /// With `sync`, whether the rename reaches the disk too before it returns. Without that, a crash soon after
  /// leaves the old content whole, or no file where there was none.
  bool sync_directory = true;
  /// Receives the stamp of the file that was written, taken from it before the rename: another writer's file,
  /// renamed over it since, cannot be mistaken for it.
  FileStamp* written = nullptr;
};
/// Stamp of an open file. Throws OsError.
FileStamp stamp_of(int fd);
/// Writes beside the target and renames, so that a reader sees the old or the new content.
void write_atomic(const Path& path, std::string_view bytes, const AtomicWrite& options = {});
/// Removes the temporary files that atomic writes of `path` left beside it when a kill cut them off. Only for a
/// caller that holds the lock which every writer of `path` takes, so that no write in progress loses its file.
/// Never throws.
void remove_write_debris(const Path& path);
/// Whether `file` is the temporary file of an atomic write of `target` (beside it) that a kill cut off.
bool is_write_debris(const Path& file, const Path& target);

/// Creates the directory and its parents; `mode` applies to each one created.
void make_dirs(const Path& path, mode_t mode = 0777);
void rename_path(const Path& from, const Path& to);
/// True when the file or link was there and is gone.
bool remove_file(const Path& path);
/// True when nothing is left. Does not follow links.
bool remove_tree(const Path& path);
/// The entries, sorted by name; none when the directory cannot be read.
std::vector<Path> list_dir(const Path& directory);
/// The names of the entries, as `list_dir` orders them; for a look that passes most of them by, as a path costs
/// about ten times a name to make. With a `prefix`, only the names that begin with it.
std::vector<std::string> list_names(const Path& directory, std::string_view prefix = {});
/// A new owner-only directory under the system's temporary one.
Path make_temp_dir(std::string_view prefix);
/// A new, empty owner-only file under the system's temporary directory, created exclusively under a
/// fresh name that begins with `prefix` and ends with `suffix`.
Path make_temp_file(std::string_view prefix, std::string_view suffix);

/// `$HOME`, else the account's home directory.
Path user_home();
/// The working directory; the last one known when it has been deleted.
Path current_dir();
void change_dir(const Path& path);
/// Expands a leading `~` or `~user`.
Path expand_user(std::string_view path);
/// Absolute and without ".", ".." or a trailing "/", by text alone. `base` defaults to the working directory.
Path absolute_path(const Path& path, const Path& base = {});
/// Absolute with every link followed, dangling ones too; the path need not exist.
Path real_path(const Path& path);
/// Whether `path` is `root` or lies below it, by whole components. Resolve both first.
bool is_within(const Path& path, const Path& root);
/// The way from `base` to `path`, by text alone.
Path relative_path(const Path& path, const Path& base);
/// With the home directory written as "~".
std::string abbreviate_home(const Path& path);
/// As `abbreviate_home`, and cut at the front to `max_len` characters.
std::string shorten_path(const Path& path, size_t max_len = 48);

}  // namespace qorvane
