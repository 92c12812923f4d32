/*
 * Implements file access by path: status, reads, plain and atomic writes, listing, removal and
 * path resolution. Failures that matter to the caller become an `OsError` through `check`; the
 * lookups and listings answer with an empty result instead. `write_atomic` and `remove_file`
 * announce a change through `ChangeUnderWay` before they make it and tell a second observer once
 * it is done, whereas `write_bytes`, `append_bytes` and `remove_tree` notify none.
 */
#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/hash.hpp"
#include "base/locked.hpp"
#include "base/scope.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/write_observer.hpp"

namespace qorvane {
namespace {

/// The system would take a NUL for the end of the name, and so act on another file.
const char* system_name(const Path& path) { return path.native().find('\0') == std::string::npos ? path.c_str() : ""; }

// No value covers every failure, not just a missing path. With `follow` false a link is looked at
// itself, so a dangling one still has a status.
std::optional<struct stat> status_of(const Path& path, bool follow = true) {
  struct stat info{};
  if ((follow ? stat(system_name(path), &info) : lstat(system_name(path), &info)) != 0) return std::nullopt;
  return info;
}

bool has_type(const Path& path, mode_t type, bool follow = true) {
  const auto info = status_of(path, follow);
  return info && (info->st_mode & S_IFMT) == type;
}

// Reads `errno`, so nothing that could change it may come between the failed call and this one.
void check(bool succeeded, const Path& path) {
  if (!succeeded) throw OsError(errno, path.native());
}

/// The home directory of the named user, or of the current one for "".
std::optional<Path> account_home(const std::string& user) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  user.empty() ? getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found)
               : getpwnam_r(user.c_str(), &entry, buffer, sizeof buffer, &found);
  // The entry's strings lie in `buffer`, so the directory is copied into a `Path` before
  // returning. A record that does not fit the buffer counts as not found.
  return found ? std::optional<Path>(found->pw_dir) : std::nullopt;
}

/// Nanoseconds since 1970, held within range: a file's time may lie centuries away, where they overflow.
int64_t nanoseconds(const timespec& time) {
  int64_t total = 0;
  // The range ends about 292 years either side of 1970; beyond it the sign of the seconds picks
  // the nearer end.
  if (__builtin_mul_overflow(static_cast<int64_t>(time.tv_sec), int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, static_cast<int64_t>(time.tv_nsec), &total)) {
    return time.tv_sec < 0 ? INT64_MIN : INT64_MAX;
  }
  return total;
}

// Adds `rest` to `done` one part at a time, replacing each link by its resolved target. For
// `/a/link/x` with `link` pointing to `../b`, `done` is `/a` when the link is met, the target
// leads to `/b`, and the result is `/b/x`. An absolute target replaces `done`, because joining an
// absolute path discards the left side.
Path resolve(Path done, const Path& rest, int& links_left) {
  for (const Path& part : rest) {
    if (part.empty() || part == ".") continue;
    Path next = part == ".." ? done.parent_path() : done / part;
    std::error_code not_a_link;
    const Path target = fs::read_symlink(next, not_a_link);
    // The count is shared by the whole recursion, so a loop of links ends; once it is used up,
    // further links are kept as plain names.
    done = !not_a_link && links_left-- > 0 ? resolve(done, target, links_left) : std::move(next);
  }
  return done;
}

}  // namespace

std::optional<FileStamp> file_stamp(const Path& path) {
  const auto info = status_of(path);
  if (!info) return std::nullopt;
  return FileStamp{nanoseconds(info->st_mtim), info->st_size, info->st_ino};
}

std::optional<FileState> file_state(const Path& path) {
  const auto info = status_of(path);
  if (!info) return std::nullopt;
  // The change time reveals contents rewritten with the modification time set back, and the device
  // tells apart equal inode numbers on two filesystems.
  return FileState{{nanoseconds(info->st_mtim), info->st_size, info->st_ino},
                   nanoseconds(info->st_ctim),
                   static_cast<uint64_t>(info->st_dev)};
}

int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool settled(const FileState& state, int64_t looked_ns) {
  // Well over a tick of the coarse clock, which may also lag the wall clock by one.
  constexpr int64_t settling_ns = 50'000'000;
  // A file changed just before the look could change again within the same tick and keep its
  // times. Changed at 1.000 s and looked at at 1.050 s it is not settled; at 1.051 s it is.
  return std::max(state.stamp.mtime_ns, state.ctime_ns) + settling_ns < looked_ns;
}

FileStamp stamp_of(int fd) {
  struct stat info{};
  if (fstat(fd, &info) != 0) throw OsError(errno);
  return FileStamp{nanoseconds(info.st_mtim), info.st_size, info.st_ino};
}

bool path_exists(const Path& path) { return status_of(path).has_value(); }
bool is_file(const Path& path) { return has_type(path, S_IFREG); }
bool is_dir(const Path& path) { return has_type(path, S_IFDIR); }
bool is_link(const Path& path) { return has_type(path, S_IFLNK, false); }
// Also true for a link whose target is gone, where `path_exists` is false.
bool entry_exists(const Path& path) { return status_of(path, false).has_value(); }

Fd open_file(const Path& path, int flags, mode_t mode) {
  Fd file(static_cast<int>(TEMP_FAILURE_RETRY(open(system_name(path), flags | O_CLOEXEC, mode))));
  check(static_cast<bool>(file), path);
  return file;
}

std::string read_bytes(const Path& path, size_t limit) {
  const Fd file = open_file(path, O_RDONLY);
  try {
    return read_all(file.get(), limit);
  } catch (const OsError& error) {
    // `read_all` knows only the descriptor, so the error is thrown again with the path in it.
    throw OsError(error.code(), path.native());
  }
}

std::optional<std::string> try_read_bytes(const Path& path, size_t limit) {
  // Asking first keeps the common case, a missing file, free of exceptions, and a FIFO from blocking. A file that
  // went in between (a process of a scan of /proc that ended) is what no value says: no failure to report.
  if (!is_file(path)) return std::nullopt;
  try {
    return read_bytes(path, limit);
  } catch (const OsError&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_text(const Path& path) {
  auto bytes = try_read_bytes(path);
  if (bytes && !is_valid_utf8(*bytes)) return decode_lossy(*bytes);
  return bytes;
}

std::optional<std::string> read_tail(const Path& path, size_t limit) {
  std::optional<std::string> bytes;
  if (!is_file(path)) return bytes;
  best_effort("read the tail of a file", [&] {
    const Fd file = open_file(path, O_RDONLY);
    const auto size = static_cast<size_t>(lseek(file.get(), 0, SEEK_END));
    // For 1000 bytes and a limit of 300 reading starts at 700; a file shorter than the limit is
    // read from 0.
    lseek(file.get(), static_cast<off_t>(size - std::min(size, limit)), SEEK_SET);
    bytes = read_all(file.get(), limit);
  });
  return bytes;
}

void write_bytes(const Path& path, std::string_view bytes, mode_t mode) {
  // Without `O_TRUNC` the old bytes stay until they are overwritten: writing 10 bytes over 25
  // leaves 15 for the final cut. `mode` applies only when the file is created.
  const Fd file = open_file(path, O_WRONLY | O_CREAT, mode);
  // With empty `bytes`, `fallocate` refuses the zero length with EINVAL, which is let through, and
  // the cut alone empties the file.
  const auto size = static_cast<off_t>(bytes.size());
  // The room is reserved first and the file is cut last, so that neither a full disk nor a kill leaves it empty.
  // EINVAL and the other errors only say that this kind of file has no room to reserve, or no size.
  check(fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, size) == 0 || (errno != ENOSPC && errno != EDQUOT), path);
  check(write_all(file.get(), bytes), path);
  check(ftruncate(file.get(), size) == 0 || errno == EINVAL, path);
}

void append_bytes(const Path& path, std::string_view bytes, mode_t mode) {
  // `O_NOFOLLOW` makes this throw when the last part of the path is a link. The temporary `Fd`
  // lives until the whole expression ends, so the file stays open during the write.
  check(write_all(open_file(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, mode).get(), bytes), path);
}

namespace {

// `write_atomic` builds names with this length and `is_write_debris` recognises them by it.
constexpr size_t temporary_random_digits = 12;

/// What the temporary file of an atomic write of `path` is called: ".<name>.<random>.tmp".
std::string temporary_prefix(const Path& path) { return "." + first_chars(path.filename().native(), 48) + "."; }

}  // namespace

bool is_write_debris(const Path& file, const Path& target) {
  const std::string prefix = temporary_prefix(target);
  const std::string name = file.filename().native();
  // For `notes.txt` the prefix `.notes.txt.` has 11 characters, so a match has 11 + 12 + 4 = 27.
  // Testing the length first keeps `substr` in range and rules out the debris of a target with a
  // longer name.
  return name.size() == prefix.size() + temporary_random_digits + 4 && name.starts_with(prefix) &&
         name.ends_with(".tmp") &&
         is_hex(std::string_view(name).substr(prefix.size(), temporary_random_digits), temporary_random_digits);
}

// The temporary file of a write still in progress matches too, so call this only while nobody is
// writing `path`.
void remove_write_debris(const Path& path) {
  best_effort("sweep the debris of a cut-off write", [&] {
    for (const Path& entry : list_dir(path.has_parent_path() ? path.parent_path() : Path("."))) {
      if (is_write_debris(entry, path)) remove_file(entry);
    }
  });
}

namespace {
std::atomic<AtomicWriteObserver> atomic_write_observer = nullptr;
std::atomic<RemovalObserver> removal_observer = nullptr;
std::atomic<IntentObserver> intent_observer = nullptr;
}  // namespace

void observe_intents(IntentObserver observer) { intent_observer = observer; }

// The observer is loaded once and kept, so the start and the end go to the same one even if
// another is set in between.
ChangeUnderWay::ChangeUnderWay(const Path& path, std::optional<std::string_view> bytes)
    : path_(path), bytes_(bytes), observer_(intent_observer) {
  if (observer_) observer_(path_, bytes_, true);
}

// Runs on every way out of the scope, so the end is announced even when the change failed.
ChangeUnderWay::~ChangeUnderWay() {
  if (observer_) observer_(path_, bytes_, false);
}

void observe_atomic_writes(AtomicWriteObserver observer) { atomic_write_observer = observer; }

void observe_removals(RemovalObserver observer) { removal_observer = observer; }

// Fills a temporary file and renames it over the target, so a reader finds either the old contents
// or the new ones whole. A failure up to and including the rename throws and leaves the target as
// it was, while `discard` removes the temporary file.
void write_atomic(const Path& path, std::string_view bytes, const AtomicWrite& options) {
  std::optional<mode_t> mode = options.mode;
  // With no mode given, an existing file passes its permission bits on; a new one gets 0666 less
  // the umask.
  if (const auto old = mode ? std::nullopt : status_of(path)) mode = old->st_mode & 07777;
  // Placed beside the target because a rename cannot cross filesystems.
  const Path temporary =
      path.parent_path() / fmt::format("{}{}.tmp", temporary_prefix(path), random_hex(temporary_random_digits));
  const Fd file = open_file(temporary, O_WRONLY | O_CREAT | O_EXCL, mode.value_or(0666));
  ScopeExit discard([&] { remove_file(temporary); });
  // The umask may have taken bits away at creation, so the exact mode is set again here.
  if (mode) fchmod(file.get(), *mode);
  // Synced before the rename, so that after a crash the name does not point at contents that never
  // reached the disk.
  check(write_all(file.get(), bytes) && (!options.sync || fsync(file.get()) == 0), path);
  // A rename keeps the modification time, size and inode, so this stamp also holds for the final
  // path.
  if (options.written) *options.written = stamp_of(file.get());
  // Lives to the end of the function, so the change counts as under way until the observer and the
  // directory sync below are through.
  const ChangeUnderWay under_way(path, bytes);
  rename_path(temporary, path);
  discard.dismiss();
  if (const AtomicWriteObserver observer = atomic_write_observer; observer) {
    // Taken after the rename, which can move the status change time.
    struct stat written{};
    if (fstat(file.get(), &written) == 0) observer(path, bytes, written);
  }
  // Until the directory reaches the disk too, a crash can undo the rename, or lose a new file whole.
  if (options.sync && options.sync_directory) {
    const Path directory = path.has_parent_path() ? path.parent_path() : ".";
    if (const Fd entries(open(system_name(directory), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); entries) {
      fsync(entries.get());
    }
  }
}

void make_dirs(const Path& path, mode_t mode) {
  if (path.empty() || is_dir(path)) return;
  // Parents are made first; the recursion stops at a parent that exists or at the empty path above
  // a relative name.
  if (!entry_exists(path.parent_path())) make_dirs(path.parent_path(), mode);
  // EEXIST is fine when another thread or process made the same directory after the test above.
  check(mkdir(system_name(path), mode) == 0 || (errno == EEXIST && is_dir(path)), path);
}

void rename_path(const Path& from, const Path& to) { check(std::rename(system_name(from), system_name(to)) == 0, to); }

bool remove_file(const Path& path) {
  // Announced before the outcome is known, so the intent observer also hears of removals that
  // fail, while the removal observer hears only of those that succeed.
  const ChangeUnderWay under_way(path, std::nullopt);
  if (unlink(system_name(path)) != 0) return false;
  if (const RemovalObserver observer = removal_observer; observer) observer(path);
  return true;
}

bool remove_tree(const Path& path) {
  std::error_code ignored;
  fs::remove_all(system_name(path), ignored);
  // The answer comes from looking afterwards, so it is also true when there was nothing to remove.
  return !entry_exists(path);
}

std::vector<Path> list_dir(const Path& directory) {
  std::vector<Path> entries;
  std::error_code error;
  // An error ends the loop just as the last entry does: a missing directory gives an empty list,
  // and a failure midway gives the entries read so far.
  for (fs::directory_iterator at(system_name(directory), error), end; !error && at != end; at.increment(error)) {
    entries.push_back(at->path());
  }
  std::ranges::sort(entries, {}, &Path::native);
  return entries;
}

std::vector<std::string> list_names(const Path& directory, std::string_view prefix) {
  std::vector<std::string> names;
  DIR* const folder = opendir(system_name(directory));
  if (folder == nullptr) return names;
  while (const dirent* entry = readdir(folder)) {
    // The view points into the entry, which the next `readdir` may overwrite, so matching names
    // are copied.
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name.starts_with(prefix)) names.emplace_back(name);
  }
  closedir(folder);
  std::ranges::sort(names);
  return names;
}

namespace {

Path temp_root() {
  const Path root = env::get("TMPDIR");
  // An unset `TMPDIR` gives an empty path, which is no directory, and so leads to `/tmp`.
  return is_dir(root) ? root : "/tmp";
}

}  // namespace

Path make_temp_dir(std::string_view prefix) {
  std::string pattern = temp_root() / fmt::format("{}XXXXXX", prefix);
  check(mkdtemp(pattern.data()) != nullptr, pattern);
  return pattern;
}

Path make_temp_file(std::string_view prefix, std::string_view suffix) {
  std::string pattern = temp_root() / fmt::format("{}XXXXXX{}", prefix, suffix);
  // The suffix length tells `mkostemps` where the six X's end. They are replaced in place, so
  // `pattern` then holds the real name; the file itself stays behind, empty, for the caller to use
  // and remove.
  const int fd = mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  check(fd >= 0, pattern);
  ::close(fd);
  return pattern;
}

Path user_home() {
  const std::string home = env::get("HOME");
  if (home.empty()) return account_home("").value_or("/");
  // A relative `HOME` depends on the current directory, so its answer is not kept.
  if (!home.starts_with('/')) return absolute_path(home);
  // Asked before many decisions: the last answer serves while HOME is the same.
  static Locked<std::pair<std::string, Path>> last;
  if (auto known = last.lock(); known->first == home && !known->second.empty()) return known->second;
  Path path = absolute_path(home);
  last.set({home, path});
  return path;
}

Path current_dir() {
  static Locked<Path> last_known(env::get("PWD", "/"));
  std::error_code error;
  Path directory = fs::current_path(error);
  // The lookup fails, for example, once the working directory has been deleted; the last one seen
  // then stands in, or `PWD` if none was.
  if (error) return last_known.get();
  last_known.set(directory);
  return directory;
}

void change_dir(const Path& path) {
  check(chdir(system_name(path)) == 0, path);
  // Called for its side effect: it records the new directory as the last known one.
  current_dir();
}

Path expand_user(std::string_view path) {
  if (!path.starts_with('~')) return path;
  // `~user/x` gives 5, so the name is the 4 characters after the tilde; a bare `~` gives 1, which
  // means the current user.
  const size_t slash = std::min(path.find('/'), path.size());
  const auto home = slash == 1 ? user_home() : account_home(std::string(path.substr(1, slash - 1)));
  if (!home) return path;
  // Trimming avoids a double slash: with home `/`, `~/x` becomes `/x`, and a bare `~` becomes
  // empty and falls back to `/`.
  return or_default(trim_right(home->native(), "/").append(path.substr(slash)), "/");
}

Path absolute_path(const Path& path, const Path& base) {
  // A relative `base` is itself taken from the current directory; that inner call has an empty
  // base, so the recursion ends there.
  const Path whole = path.is_absolute() ? path : (base.empty() ? current_dir() : absolute_path(base)) / path;
  const Path normal = whole.lexically_normal();
  // Normalising works on the text alone, so `..` after a link drops the link's name, unlike in
  // `real_path`. `/a/b/` has no file name and gives `/a/b`.
  return normal.has_filename() ? normal : normal.parent_path();
}

namespace {

/// The kernel's own resolution of a path that exists: three calls, whatever its depth. None when it cannot say (no
/// such file, a loop of links, no /proc) or when the file went away meanwhile.
std::optional<Path> resolved_by_kernel(const Path& path) {
  // `O_PATH` needs no read permission on the file and does not wait on a FIFO.
  const Fd file(static_cast<int>(TEMP_FAILURE_RETRY(open(system_name(path), O_PATH | O_CLOEXEC))));
  if (!file) return std::nullopt;
  std::array<char, 4096> target{};
  const ssize_t size = readlink(fmt::format("/proc/self/fd/{}", file.get()).c_str(), target.data(), target.size());
  // A result that fills the buffer may have been cut, so it is refused.
  if (size <= 0 || static_cast<size_t>(size) >= target.size() || target[0] != '/') return std::nullopt;
  const std::string_view text(target.data(), static_cast<size_t>(size));
  // The kernel adds this to the name of a removed file. A file really named so is turned away too
  // and resolved by the slower walk.
  if (text.ends_with(" (deleted)")) return std::nullopt;
  return Path(std::string(text));
}

}  // namespace

Path real_path(const Path& path) {
  if (path.is_absolute()) {
    if (auto resolved = resolved_by_kernel(path)) return std::move(*resolved);
  }
  // A path that does not exist is resolved as far as its links go, and the rest taken as it stands.
  int links_left = 256;
  return resolve(path.is_absolute() ? Path("/") : current_dir(), path, links_left);
}

bool is_within(const Path& path, const Path& root) {
  if (root.empty()) return false;
  const std::string prefix = trim_right(root.native(), "/");
  // The added slash keeps `/a/bc` from counting as inside `/a/b`. Root `/` trims to an empty
  // prefix, which takes in every absolute path. Links are not resolved, so both paths must be in
  // the same form.
  return path.native() == prefix || path.native().starts_with(prefix + "/");
}

Path relative_path(const Path& path, const Path& base) {
  return absolute_path(path).lexically_relative(absolute_path(base));
}

std::string abbreviate_home(const Path& path) {
  const Path home = user_home();
  // A home of `/` is left out, as it would put a tilde before every absolute path.
  return home != "/" && is_within(path, home) ? "~" + path.native().substr(home.native().size()) : path.native();
}

std::string shorten_path(const Path& path, size_t max_len) {
  const std::string shown = abbreviate_home(path);
  // The ellipsis takes one of the characters: a limit of 10 keeps the last 9. A limit of 0 still
  // gives the ellipsis alone.
  return char_count(shown) > max_len ? "…" + last_chars(shown, std::max<size_t>(max_len, 1) - 1) : shown;
}

}  // namespace qorvane
