#include "foundation/json_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "foundation/paths.hpp"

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
  std::string text = data.dump({.indent = options.indent, .ascii = options.ensure_ascii});
  if (options.newline) text += '\n';
  write_atomic(path, text, {.mode = options.mode});
}

bool append_json_line(const Path& path, const Json& record, const AppendOptions& options) {
  return best_effort([&] {
    if (options.rotate_above) rotate_if_larger(path, *options.rotate_above);
    const Fd log = open_private_log(path);
    const std::string line = (ends_in_torn_line(log) ? "\n" : "") + record.dump(options.style) + '\n';
    if (!write_all(log.get(), line) || (options.sync && ::fsync(log.get()) != 0)) {
      throw OsError(errno, path.native());
    }
  });
}

}  // namespace qorvane::foundation
