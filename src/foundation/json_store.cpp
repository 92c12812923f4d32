#include "foundation/json_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/locked.hpp"
#include "base/utf8.hpp"
#include "foundation/paths.hpp"
#include "tui/console.hpp"

namespace qorvane::foundation {
namespace {

/// A log, open for appending, with the identity it had when it was opened.
struct OpenLog {
  std::shared_ptr<const Fd> fd;
  dev_t device = 0;
  ino_t inode = 0;
  off_t end = -1;  ///< its size after the last record written here, which ended in a line break
};

/// The log, open for appending and owner-only. Judged by the descriptor, so it cannot be swapped.
OpenLog open_private_log(const Path& path, struct stat& info) {
  if (path.has_parent_path() && !is_dir(path.parent_path())) make_dirs(path.parent_path(), 0700);
  Fd log = open_file(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  const bool ours = ::fstat(log.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid();
  if (!ours || ((info.st_mode & 07777) != 0600 && ::fchmod(log.get(), 0600) != 0)) throw OsError(EPERM, path.native());
  return {.fd = std::make_shared<const Fd>(std::move(log)), .device = info.st_dev, .inode = info.st_ino};
}

/// The logs appended to are kept open, since a turn appends to the same few at every step. Each append still
/// judges the name as it is then (one `lstat`): a log moved away, removed, replaced or turned into a link since is
/// opened again as it would be the first time, and the descriptor kept holds its inode, so an equal identity is the
/// very file.
class OpenLogs {
 public:
  static constexpr size_t most_kept = 8;

  /// The log that `path` names now, and its size.
  std::pair<OpenLog, off_t> take(const Path& path, const AppendOptions& options) {
    struct stat info{};
    bool present = look(path, info);
    if (present && options.rotate_above && info.st_size > *options.rotate_above) {
      rotate(path, *options.rotate_above);
      present = look(path, info);
    }
    // A log whose mode was changed is opened again, and its descriptor made owner-only.
    if (present && (info.st_mode & 07777) == 0600) {
      const auto logs = logs_.lock();
      const auto found = logs->find(path.native());
      if (found != logs->end() && found->second.device == info.st_dev && found->second.inode == info.st_ino)
        return {found->second, info.st_size};
    }
    OpenLog opened = open_private_log(path, info);
    const auto logs = logs_.lock();
    if (logs->size() >= most_kept && !logs->contains(path.native())) logs->erase(logs->begin());
    logs->insert_or_assign(path.native(), opened);
    return {opened, info.st_size};
  }

  /// Notes where the log ends after a record of ours, or forgets it after a failure.
  void wrote(const Path& path, const OpenLog& log, std::optional<off_t> end) {
    const auto logs = logs_.lock();
    const auto found = logs->find(path.native());
    if (found == logs->end() || found->second.fd != log.fd) return;
    if (end) {
      found->second.end = *end;
    } else {
      logs->erase(found);
    }
  }

 private:
  /// Whether a log is there; one that is not a file of ours is not written.
  static bool look(const Path& path, struct stat& info) {
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno != ENOENT) throw OsError(errno, path.native());
      return false;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid()) throw OsError(EPERM, path.native());
    return true;
  }

  /// Moves the log to `<name>.1`. Judged again under the lock, so that a log another thread has just begun is not
  /// moved over the one it replaced.
  void rotate(const Path& path, off_t limit) {
    const std::scoped_lock lock(rotating_);
    const auto stamp = file_stamp(path);
    if (stamp && stamp->size > limit && ensure_private_file(path)) rename_path(path, path.native() + ".1");
  }

  Locked<std::map<std::string, OpenLog>> logs_;
  std::mutex rotating_;
};

OpenLogs& open_logs() {
  static auto* const logs = new OpenLogs();
  return *logs;
}

/// A crash or a full disk may have left half a line, which would swallow the next record. A log that ends where
/// our last record ended ends in its line break.
bool ends_in_torn_line(const OpenLog& log, off_t size) {
  char last = '\n';
  return size > 0 && size != log.end && ::pread(log.fd->get(), &last, 1, size - 1) == 1 && last != '\n';
}

/// Whether a store that writes `replacement` can read `bytes` back: valid UTF-8 JSON, and an object or a list where
/// it writes one.
bool understood(const std::string& bytes, const Json& replacement) {
  const auto stored = is_valid_utf8(bytes) ? Json::try_parse(bytes) : std::nullopt;
  if (!stored) return false;
  if (replacement.is_object()) return stored->is_object();
  return !replacement.is_array() || stored->is_array();
}

/// Each file is named once a run, however often its store tries again.
bool first_word_on(const Path& path) {
  static Locked<std::set<std::string>> told;
  return told.lock()->insert(path.native()).second;
}

/// Throws OsError when the file cannot be moved.
Path move_aside(const Path& path, const SetAside& options) {
  const std::string suffix =
      options.suffix.empty() ? std::to_string(static_cast<int64_t>(unix_time())) : options.suffix;
  Path aside = path.native() + ".corrupt-" + suffix;
  if (entry_exists(aside)) aside += "-" + random_hex(8);
  rename_path(path, aside);
  if (!is_link(aside)) ::chmod(aside.c_str(), 0600);
  if (!options.quiet && first_word_on(path)) {
    tui::console().print_format("[yellow]{} is unreadable or invalid. It was moved to {}, and the defaults apply.[/]",
                                path.native(), aside.native());
  }
  return aside;
}

}  // namespace

Json load_json(const Path& path, Json fallback) {
  const auto bytes = try_read_bytes(path);
  if (!bytes || !is_valid_utf8(*bytes)) return fallback;
  return Json::try_parse(*bytes).value_or(std::move(fallback));
}

Json load_private_json(const Path& path, Json fallback) {
  return ensure_private_file(path) ? load_json(path, std::move(fallback)) : std::move(fallback);
}

void save_json_atomic(const Path& path, const Json& data, const SaveOptions& options) {
  if (!options.account_independent) assert_account_write(path);
  if (path.has_parent_path()) make_dirs(path.parent_path());
  if (options.keep_damaged) keep_damaged(path, data);
  std::string text = data.dump({.indent = options.indent, .ascii = options.ensure_ascii});
  if (options.newline) text += '\n';
  write_atomic(path, text, {.mode = options.mode, .sync = options.sync});
}

std::optional<Path> set_aside(const Path& path, const SetAside& options) {
  std::optional<Path> aside;
  best_effort("move a damaged store aside", [&] { aside = move_aside(path, options); });
  return aside;
}

void keep_damaged(const Path& path, const Json& replacement) {
  if (!is_file(path)) return;
  std::optional<std::string> bytes;
  try {
    bytes = read_bytes(path);
  } catch (const OsError& error) {
    if (error.code() != EACCES) return;
    if (first_word_on(path)) {
      tui::console().print_format("[yellow]{} cannot be read (permission denied), so it is left as it is.[/]",
                                  path.native());
    }
    throw;
  }
  if (!understood(*bytes, replacement)) move_aside(path, {});
}

bool append_json_line(const Path& path, const Json& record, const AppendOptions& options) {
  return best_effort("append to a private log", [&] {
    const auto [log, size] = open_logs().take(path, options);
    const std::string line = (ends_in_torn_line(log, size) ? "\n" : "") + record.dump(options.style) + '\n';
    if (!write_all(log.fd->get(), line) || (options.sync && ::fsync(log.fd->get()) != 0)) {
      const int error = errno;
      open_logs().wrote(path, log, std::nullopt);
      throw OsError(error, path.native());
    }
    // Another process may have appended meanwhile; then the next record looks at the last byte.
    open_logs().wrote(path, log, size + static_cast<off_t>(line.size()));
  });
}

}  // namespace qorvane::foundation
