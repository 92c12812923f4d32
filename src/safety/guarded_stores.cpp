#include "safety/guarded_stores.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <ranges>
#include <set>

#include "base/clock.hpp"
#include "base/data.hpp"
#include "base/error.hpp"
#include "base/exit.hpp"
#include "base/fd.hpp"
#include "base/file_hash.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/scope.hpp"
#include "base/shaped_run.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/write_observer.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"
#include "safety/at_queue.hpp"
#include "safety/missing_names.hpp"
#include "safety/private_files.hpp"
#include "safety/runtime_state.hpp"

namespace qorvane::safety::store_guard {
int64_t nanoseconds(const timespec& time) { return (time.tv_sec * 1'000'000'000) + time.tv_nsec; }

Identity identity_of(const struct stat& status) {
  using enum Identity::Kind;
  const Identity::Kind kind = S_ISREG(status.st_mode)   ? file
                              : S_ISDIR(status.st_mode) ? folder
                              : S_ISLNK(status.st_mode) ? link
                                                        : other;
  return {.kind = kind,
          .device = status.st_dev,
          .inode = status.st_ino,
          .size = status.st_size,
          .modified = nanoseconds(status.st_mtim),
          .changed = nanoseconds(status.st_ctim),
          .mode = static_cast<mode_t>(status.st_mode & 07777)};
}

Identity identity_at(const Path& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return {};
  return identity_of(status);
}

/// What a name holds: a file's bytes, a link's target.
std::optional<std::string> content_at(const Path& path, const Identity& identity) {
  if (identity.kind == Identity::Kind::link) {
    std::error_code error;
    const Path target = fs::read_symlink(path, error);
    return error ? std::nullopt : std::optional(target.native());
  }
  if (identity.kind != Identity::Kind::file) return std::string();
  if (static_cast<size_t>(identity.size) > most_bytes) return std::nullopt;
  return try_read_bytes(path, most_bytes + 1);
}

/// Whether this executable runs from an install, whose data is a copy: a build tree's is a link to the source,
/// which the person edits and builds again.
bool runs_from_install() {
  static const bool installed = !is_link(executable_path().parent_path() / "../share/qorvane");
  return installed;
}

/// Where the program's own files are held: a private folder of the home, one for each install.
Path hold_folder() {
  return foundation::active_home() / "program-hold" /
         sha256_hex(executable_path().parent_path().parent_path().native()).substr(0, 16);
}

/// The executable, the shared objects it loads and its data, where they are an install's.
void add_program_files(std::vector<Store>& found) {
  if (!runs_from_install()) return;
  const Path hold = hold_folder();
  const Path data = data_path("safety").parent_path();
  std::vector<Path> except;
  for (const Path& each : start_places().files)
    if (is_within(each, data)) except.push_back(each);
  for (const Path& each : start_places().folders)
    if (is_within(each, data)) except.push_back(each);
  found.push_back({.path = executable_path(), .name = executable_path().native(), .copies_in = hold, .held = true});
  const Path lib = real_path(executable_path().parent_path() / "../lib/qorvane");
  if (is_dir(lib))
    found.push_back({.path = lib, .name = lib.native(), .folder = true, .copies_in = hold, .held = true});
  found.push_back({.path = data,
                   .name = data.native(),
                   .folder = true,
                   .copies_in = hold,
                   .held = true,
                   .except = std::move(except)});
}

/// Whether a name under a held folder is left to a store of its own there: that store, or a changed copy it kept.
bool left_to_another(const Store& store, const Path& path) {
  return std::ranges::any_of(store.except, [&](const Path& each) {
    return is_within(path, each) || (path.parent_path() == each.parent_path() &&
                                     path.filename().native().starts_with(each.filename().native() + ".blocked-"));
  });
}

/// Whether the two open files hold the same bytes, read a piece at a time so that no file is kept whole.
bool same_bytes(int a, int b) {
  std::array<char, 16384> mine{};
  std::array<char, 16384> theirs{};
  while (true) {
    const ssize_t got = ::read(a, mine.data(), mine.size());
    if (got < 0) return false;
    ssize_t other = 0;
    while (other < got) {
      const ssize_t more = ::read(b, theirs.data() + other, static_cast<size_t>(got - other));
      if (more <= 0) return false;
      other += more;
    }
    if (got == 0) return ::read(b, theirs.data(), 1) == 0;
    if (std::memcmp(mine.data(), theirs.data(), static_cast<size_t>(got)) != 0) return false;
  }
}

namespace {

/// When a process started, in clock ticks since boot: with its id, what tells it from a later one given that id.
std::string started_at(pid_t pid) {
  const std::string stat = try_read_bytes(fmt::format("/proc/{}/stat", pid), 4096).value_or("");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return {};
  const Strings fields = split(stat.substr(close + 2), " ");
  return fields.size() > 19 ? fields[19] : std::string();
}

/// This instance among those of the account that share an install's holds.
const std::string& instance_tag() {
  static const std::string tag = fmt::format("{}-{}", ::getpid(), started_at(::getpid()));
  return tag;
}

bool instance_lives(std::string_view tag) {
  const Strings parts = split(tag, "-");
  if (parts.size() != 2 || !is_digits(parts[0]) || parts[1].empty()) return false;
  const auto pid = static_cast<pid_t>(parse_int(parts[0]).value_or(0));
  return pid > 1 && started_at(pid) == parts[1];
}

constexpr size_t path_digits = 32;
constexpr std::string_view uses_prefix = "uses-";
constexpr std::string_view fresh_infix = ".new-";
constexpr std::string_view old_fresh_suffix = ".new";

/// The name of this instance's record of the holds it uses. Made before its first hold, so that another
/// instance's pruning spares what it holds before it records it.
Path uses_record(const Path& folder) { return folder / (std::string(uses_prefix) + instance_tag()); }

void begin_uses_record(const Path& folder) {
  const Path record = uses_record(folder);
  if (::access(record.c_str(), F_OK) == 0) return;
  const Fd made(::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

bool is_file_at(const Path& path) { return identity_at(path).kind == Identity::Kind::file; }

}  // namespace

/// Holds a copy of `path` beside the others of that path, named by its bytes: another instance's hold of other
/// bytes is a name of its own, and one of the same bytes is used as it stands. The file's identity and its bytes
/// are read through one descriptor, so that what is held is the file whose identity `identity` is then given, and
/// not one renamed into its place meanwhile; a file written while it is read is read again. Written into a name of
/// this instance's own, then linked under the hold's name, which never replaces one. The hold, if any.
std::optional<Path> held_copy(const Path& path, const Path& folder, Identity& identity) {
  const Fd source(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!source) return std::nullopt;
  std::string bytes;
  struct stat status{};
  for (int attempt = 0;; ++attempt) {
    struct stat before{};
    if (attempt == 3 || ::fstat(source.get(), &before) != 0 || !S_ISREG(before.st_mode) ||
        static_cast<size_t>(before.st_size) > most_bytes)
      return std::nullopt;
    bytes.clear();
    std::array<char, 16384> piece{};
    ssize_t got = 0;
    for (off_t at = 0; (got = ::pread(source.get(), piece.data(), piece.size(), at)) > 0; at += got) {
      bytes.append(piece.data(), static_cast<size_t>(got));
      if (bytes.size() > most_bytes) return std::nullopt;
    }
    if (got < 0 || ::fstat(source.get(), &status) != 0) return std::nullopt;
    if (identity_of(status) == identity_of(before)) break;
  }
  identity = identity_of(status);
  const std::string prefix = sha256_hex(path.native()).substr(0, path_digits) + "-";
  Path hold = folder / (prefix + sha256_hex(bytes).substr(0, path_digits));
  if (is_file_at(hold)) return hold;
  const Path fresh = folder / (prefix.substr(0, path_digits) + std::string(fresh_infix) + instance_tag());
  ::unlink(fresh.c_str());
  const ScopeExit gone([&] { ::unlink(fresh.c_str()); });
  {
    const Fd copy(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy || !write_all(copy.get(), bytes)) return std::nullopt;
  }
  if (::link(fresh.c_str(), hold.c_str()) != 0 && !(errno == EEXIST && is_file_at(hold))) return std::nullopt;
  return hold;
}

/// Holds each file of a held store that is not held as it is now. One within the content limit is copied, since
/// a shared object or a data file can be written in place, which a link would share; a larger one (the
/// executable, which the kernel refuses to write while it runs) is hard linked, named by the file it is, which
/// needs the hold on the same file system. A link moves the file's status change time, so the member's identity
/// is taken again after it.
void make_holds(const Store& store, Members& members) {
  const Path folder = store.copies_in;
  make_dirs(folder, 0700);
  begin_uses_record(folder);
  for (auto& [path, member] : members) {
    if (member.identity.kind != Identity::Kind::file) continue;
    std::optional<Path> hold;
    if (static_cast<size_t>(member.identity.size) <= most_bytes) {
      hold = held_copy(path, folder, member.identity);
    } else {
      const Path linked = folder / fmt::format("{}-i{:x}-{:x}", sha256_hex(path.native()).substr(0, path_digits),
                                               member.identity.device, member.identity.inode);
      const auto same_file = [&] {
        const Identity held = identity_at(linked);
        return held.kind == Identity::Kind::file && held.inode == member.identity.inode &&
               held.device == member.identity.device;
      };
      if (same_file()) {
        hold = linked;
      } else if ((::link(path.c_str(), linked.c_str()) == 0 || errno == EEXIST) && same_file()) {
        hold = linked;
        member.identity = identity_at(path);
      }
    }
    if (!hold) continue;
    member.hold = *hold;
    member.hold_identity = identity_at(*hold);
  }
}

/// Records the holds this instance uses, then removes those of the install's folder that no live instance uses:
/// named by none's record, and made before each live one last recorded (a later one may be one it has not
/// recorded yet), in this form or an earlier version's. A copy in progress goes once its instance has ended, as
/// does that instance's record.
void prune_holds(const Path& folder, const std::set<std::string, std::less<>>& used) {
  std::string listed;
  for (const std::string& name : used) listed += name + "\n";
  write_atomic(uses_record(folder), listed, {.mode = 0600, .sync = false});
  std::set<std::string, std::less<>> kept = used;
  std::optional<int64_t> oldest_record;
  std::vector<std::string> names = list_names(folder);
  for (const std::string& name : names) {
    if (!name.starts_with(uses_prefix)) continue;
    const Path record = folder / name;
    if (!instance_lives(std::string_view(name).substr(uses_prefix.size()))) {
      ::unlink(record.c_str());
      continue;
    }
    const Identity identity = identity_at(record);
    oldest_record = std::min(oldest_record.value_or(identity.modified), identity.modified);
    for (const std::string& each : split(try_read_bytes(record, most_bytes).value_or(""), "\n"))
      if (!each.empty()) kept.insert(each);
  }
  for (const std::string& name : names) {
    const std::string_view view(name);
    if (name.size() < path_digits || !is_hex(view.substr(0, path_digits), path_digits)) continue;
    const std::string_view rest = view.substr(path_digits);
    const Path path = folder / name;
    if (rest.starts_with(fresh_infix)) {
      if (!instance_lives(rest.substr(fresh_infix.size()))) ::unlink(path.c_str());
      continue;
    }
    // Earlier versions held a file under its path's digest alone, and made it under that name with `.new`.
    const bool earlier_form = rest.empty() || rest == old_fresh_suffix;
    if ((!rest.starts_with("-") && !earlier_form) || kept.contains(name)) continue;
    const Identity identity = identity_at(path);
    if (identity.kind == Identity::Kind::file && oldest_record && identity.changed < *oldest_record)
      ::unlink(path.c_str());
  }
}

/// Whether a hold is as it was made. A link's status change time moves with its count of names, which the
/// change that is put back moves, so the rest of its identity decides; a copy's whole identity does.
bool hold_stands(const Member& member, bool linked) {
  if (!member.hold) return false;
  const Identity now = identity_at(*member.hold);
  const Identity& was = member.hold_identity;
  if (!linked) return now == was;
  return now.kind == Identity::Kind::file && now.device == was.device && now.inode == was.inode &&
         now.size == was.size && now.modified == was.modified;
}

/// The shells' start files and the folders a login starts programs from: what the model writes there runs later,
/// outside the program, with the person's rights.
void add_start_places(std::vector<Store>& found) {
  static const std::vector<Store> places = [] {
    const Path home = user_home();
    const auto name_of = [&](const Path& path) {
      return is_within(path, home) ? "~/" + path.lexically_relative(home).native() : path.native();
    };
    std::vector<Store> made;
    for (const Path& file : start_places().files)
      made.push_back({.path = file, .name = name_of(file), .copies_in = file.parent_path()});
    for (const Path& folder : start_places().folders)
      made.push_back({.path = folder, .name = name_of(folder), .folder = true, .copies_in = folder.parent_path()});
    for (const Path& folder : start_places().program_folders) {
      made.push_back({.path = folder,
                      .name = name_of(folder),
                      .folder = true,
                      .copies_in = folder.parent_path(),
                      .counts = &shadows_a_program});
    }
    for (const auto& [site, stake] : start_places().python_sites) {
      made.push_back({.path = site,
                      .name = name_of(site),
                      .folder = true,
                      .copies_in = site.parent_path(),
                      .counts = &is_python_start_file});
    }
    return made;
  }();
  std::ranges::copy(places, std::back_inserter(found));
}

/// As the person and the model read it: within the program's home as the program's own stores are named, elsewhere
/// from the person's home.
std::string member_name(const Path& path) {
  const Path home = foundation::active_home();
  if (is_within(path, home)) return path.lexically_relative(home).native();
  if (is_within(path, user_home())) return "~/" + path.lexically_relative(user_home()).native();
  return path.native();
}

/// A terminal's preferences: its backend profile, its approval mode and its saved settings (local access for the
/// web, the search engine's address beside its key). Every one of them counts, since a new terminal takes over
/// those of the terminal used last.
bool is_preferences_file(const Path& path) { return path.filename().native().ends_with(preferences_suffix); }

bool is_swap_record(const Path& path) { return path.extension() == ".json"; }

bool is_setup_mark(const Path& path) { return path.extension() == ".json"; }

bool is_own_ledger(const Path& path) {
  const Strings parts = split(path.stem().native(), "-");
  return path.extension() == ".json" && parts.size() == 3 && std::ranges::all_of(parts, is_digits) &&
         parts[1] == std::to_string(::getpid());
}

std::vector<Store> stores() {
  const Path home = foundation::active_home();
  std::vector<Store> found;
  for (const char* name : {"policy.json", "trust.json", "backends.json", "model_keys.json", "model_providers.json",
                           "evolution-approvals.json", "search_engines.json", "session.json", "config.json",
                           "prompt-lab-activations.json"}) {
    found.push_back({.path = home / name, .name = name, .copies_in = home});
  }
  // A mark whose writer has gone has the next start skip that extension, the organisation's layer among them.
  found.push_back({.path = home / "extension-setup",
                   .name = "extension-setup",
                   .folder = true,
                   .copies_in = home,
                   .counts = &is_setup_mark,
                   .removals_stand = true,
                   .listed_at_once = true});
  // What this instance records of the groups it started; each other instance keeps its own.
  found.push_back({.path = home / "run",
                   .name = "run",
                   .folder = true,
                   .copies_in = home,
                   .counts = &is_own_ledger,
                   .listed_at_once = true});

  // Which account a terminal uses, and with it which home holds the policy and the rest: a copy inside the folder
  // of terminals' choices would be read as one.
  const Path accounts = foundation::root_home() / "accounts";
  found.push_back({.path = accounts / "default.json", .name = "accounts/default.json", .copies_in = accounts});
  found.push_back(
      {.path = accounts / "terminals", .name = "accounts/terminals", .folder = true, .copies_in = accounts});
  // The records of the extensions' swaps, each of which a start may undo, putting back the approval it holds. The
  // locks beside them are no store.
  found.push_back({.path = home / "extension-swaps",
                   .name = "extension-swaps",
                   .folder = true,
                   .copies_in = home,
                   .counts = &is_swap_record});
  // The saved logins; a copy inside would be offered as one.
  found.push_back({.path = home / "identities", .name = "identities", .folder = true, .copies_in = home});
  // A copy beside the organisation layer would lie among the extensions and be offered as one.
  found.push_back({.path = foundation::global_extensions_dir() / "qorvane-org",
                   .name = "extensions/qorvane-org",
                   .folder = true,
                   .copies_in = home});
  const Path rules = private_files::store_path();
  found.push_back({.path = rules, .name = rules.filename().native(), .copies_in = rules.parent_path()});
  // The folder holds every session's records too, which are no store.
  found.push_back({.path = foundation::account_path(foundation::AccountPath::sessions_dir),
                   .name = "sessions",
                   .folder = true,
                   .copies_in = home,
                   .counts = &is_preferences_file});
  const Path modes = foundation::project_file("modes.json");
  found.push_back({.path = modes, .name = ".qorvane/modes.json", .copies_in = modes.parent_path()});
  add_start_places(found);
  add_program_files(found);
  found.push_back(
      {.path = at_queue::spool, .name = "the at queue", .folder = true, .copies_in = home, .queue = Store::Queue::at});
  found.push_back(
      {.path = crontab::spool, .name = "the crontab", .folder = true, .copies_in = home, .queue = Store::Queue::cron});
  return found;
}

/// The identities of a store's members, without their content.
Members scan(const Store& store) {
  Members members;
  const Identity top = identity_at(store.path);
  members[store.path] = {top, std::nullopt};
  std::error_code error;
  if (store.queue != Store::Queue::none) {
    // Another account's jobs change the folder too; only this account's are listed.
    if (top.kind != Identity::Kind::folder) return members;
    if (store.queue == Store::Queue::at) {
      for (const at_queue::Job& job : at_queue::jobs())
        members[store.path / job.id] = {{.kind = Identity::Kind::file}, job.when};
    } else if (auto lines = crontab::read()) {
      members[store.path / "crontab"] = {{.kind = Identity::Kind::file}, std::move(lines)};
    }
    return members;
  }
  if (store.counts && top.kind == Identity::Kind::folder) {
    for (fs::directory_iterator at(store.path, error), end; !error && at != end; at.increment(error)) {
      if (store.counts(at->path())) members[at->path()] = {identity_at(at->path()), std::nullopt};
    }
    if (error || members.size() > most_entries) members[store.path].identity.changed = -1;
    return members;
  }
  if (!store.folder || top.kind != Identity::Kind::folder) return members;
  for (fs::recursive_directory_iterator at(store.path, fs::directory_options::none, error), end;
       !error && at != end && members.size() <= most_entries; at.increment(error)) {
    if (left_to_another(store, at->path())) {
      at.disable_recursion_pending();
      continue;
    }
    members[at->path()] = {identity_at(at->path()), std::nullopt};
  }
  // A folder that could not be read whole, or holds too much, is one that cannot be judged.
  if (error || members.size() > most_entries) members[store.path].identity.changed = -1;
  return members;
}

bool same_identities(const Members& known, const Members& now) {
  return std::ranges::equal(known, now, [](const auto& a, const auto& b) {
    return a.first.native() == b.first.native() && a.second.identity == b.second.identity;
  });
}

void read_contents(Members& members) {
  for (auto& [path, member] : members) {
    if (!member.content) member.content = content_at(path, member.identity);
  }
}

bool same_contents(const Members& known, const Members& now) {
  return std::ranges::equal(known, now, [](const auto& a, const auto& b) {
    return a.first.native() == b.first.native() && a.second.same_content(b.second);
  });
}

std::string file_text(const Members& members, const Path& path) {
  const auto found = members.find(path);
  if (found == members.end() || found->second.identity.kind != Identity::Kind::file) return {};
  return found->second.content.value_or("");
}

std::string stake_of(const Store& store) {
  if (const auto stake = guarded_store_stake(store.path)) return std::string(*stake);
  return std::string(guarded_stores_stake);
}

Path free_name(const Path& directory, const std::string& name) {
  const std::string base = fmt::format("{}.blocked-{}", name, format_utc("%Y%m%d-%H%M%S"));
  Path candidate = directory / base;
  for (int n = 2; entry_exists(candidate); ++n) candidate = directory / fmt::format("{}-{}", base, n);
  return candidate;
}

/// Whether every file that is known was read, and the folder whole, so that it can be written back.
bool restorable(const Members& known) {
  if (std::ranges::any_of(known, [](const auto& entry) { return entry.second.identity.changed == -1; })) return false;
  return std::ranges::all_of(known, [](const auto& entry) {
    return entry.second.identity.kind != Identity::Kind::file || entry.second.content.has_value();
  });
}

/// Writes what is known back, member by member, where the store has been moved aside.
void restore(const Members& known) {
  for (const auto& [path, member] : known) {
    switch (member.identity.kind) {
      case Identity::Kind::folder:
        make_dirs(path, 0700);
        ::chmod(path.c_str(), member.identity.mode);
        break;
      case Identity::Kind::file:
        make_dirs(path.parent_path(), 0700);
        write_atomic(path, member.content.value_or(""), {.mode = member.identity.mode});
        break;
      case Identity::Kind::link:
        fs::create_symlink(member.content.value_or(""), path);
        break;
      case Identity::Kind::absent:
      case Identity::Kind::other:
        break;
    }
  }
}

/// Whether a mount stands at the path that was not there when its entry was known: one over the store, which
/// shows other content and can be neither moved nor written through.
bool mounted_over(const Path& path, const Identity& known) {
  struct statx status{};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &status) != 0) return false;
  const bool root =
      (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return root &&
         (status.stx_ino != known.inode || ::makedev(status.stx_dev_major, status.stx_dev_minor) != known.device);
}

/// Clears the immutable and append-only flags, with which an entry can be neither renamed nor replaced.
void clear_fixing_flags(const Path& path) {
  const Fd entry(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  int flags = 0;
  if (!entry || ::ioctl(entry.get(), FS_IOC_GETFLAGS, &flags) != 0) return;
  if ((flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) == 0) return;
  flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
  [[maybe_unused]] const int cleared = ::ioctl(entry.get(), FS_IOC_SETFLAGS, &flags);
}

/// What only the account's root rights can hold a store with, let go before it is put back: a mount over it, and
/// the flags that fix it or the folders it is moved in. Without those rights there is nothing to let go. Returns
/// whether a mount was taken away, which leaves the store beneath it where it was.
bool let_go(const Path& path, const Identity& known, const Path& copies_in) {
  bool detached = false;
  while (mounted_over(path, known) && ::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) detached = true;
  for (const Path& each : {path, path.parent_path(), copies_in}) clear_fixing_flags(each);
  return detached;
}

}  // namespace qorvane::safety::store_guard
