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

/// The log, open for appending and owner-only. Judged by the descriptor, so it cannot be swapped.
Fd open_private_log(const Path& path) {
  if (path.has_parent_path() && !is_dir(path.parent_path())) make_dirs(path.parent_path(), 0700);
  Fd log = open_file(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  struct stat info{};
  const bool ours = ::fstat(log.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid();
  if (!ours || ((info.st_mode & 07777) != 0600 && ::fchmod(log.get(), 0600) != 0)) throw OsError(EPERM, path.native());
  return log;
}

/// A crash or a full disk may have left half a line, which would swallow the next record.
bool ends_in_torn_line(const Fd& log) {
  const off_t size = ::lseek(log.get(), 0, SEEK_END);
  char last = '\n';
  return size > 0 && ::pread(log.get(), &last, 1, size - 1) == 1 && last != '\n';
}

void rotate_if_larger(const Path& path, int64_t limit) {
  static std::mutex one_at_a_time;
  const std::scoped_lock lock(one_at_a_time);
  const auto stamp = file_stamp(path);
  if (stamp && stamp->size > limit && ensure_private_file(path)) rename_path(path, path.native() + ".1");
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
    if (options.rotate_above) rotate_if_larger(path, *options.rotate_above);
    const Fd log = open_private_log(path);
    const std::string line = (ends_in_torn_line(log) ? "\n" : "") + record.dump(options.style) + '\n';
    if (!write_all(log.get(), line) || (options.sync && ::fsync(log.get()) != 0)) {
      throw OsError(errno, path.native());
    }
  });
}

}  // namespace qorvane::foundation
