#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"

/// The stores the store guard keeps: what each is, how its members are read, held and written back. The guard that
/// looks around what the model runs and judges whose change it is lies in `store_guard.cpp`.
namespace qorvane::safety::store_guard {

/// How the name of a terminal's preferences ends.
inline constexpr std::string_view preferences_suffix = "_preferences.json";

/// More than any store holds; a larger file is a change that cannot be judged.
inline constexpr size_t most_bytes = 8 << 20;

/// The entries of a folder store that are known; a folder that holds more cannot be judged either.
inline constexpr size_t most_entries = 512;

/// One name under a store, as `lstat` sees it: a link is not followed.
struct Identity {
  enum class Kind { absent, file, folder, link, other } kind = Kind::absent;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified = 0;  ///< nanoseconds
  int64_t changed = 0;   ///< the status change time, which no program can set back
  mode_t mode = 0;

  bool operator==(const Identity&) const = default;
};

struct Member {
  Identity identity;
  std::optional<std::string> content;  ///< none: not read, or not readable
  /// For a file of the program's own: where it is held (a hard link to it, or a copy of a small one), and that
  /// hold's identity as it was made. None when it could not be held.
  std::optional<Path> hold;
  Identity hold_identity;

  bool same_content(const Member& other) const {
    return identity.kind == other.identity.kind && content && other.content && *content == *other.content;
  }
};

/// Paths in the order of their text: every look finds each store and member by name, and comparing paths part by
/// part cost more than the look's system calls.
struct ByText {
  bool operator()(const Path& a, const Path& b) const { return a.native() < b.native(); }
};

/// A file store has one member, itself; a folder store has itself and every name below it, each folder before what
/// it holds.
using Members = std::map<Path, Member, ByText>;

struct Store {
  Path path;
  std::string name;
  bool folder = false;
  Path copies_in;  ///< where a changed copy goes
  /// For a folder whose other entries are no store (the interpreter's user site): which of the names directly in
  /// it are. Each is put back alone, and the folder stays as it is.
  bool (*counts)(const Path&) = nullptr;
  /// A scheduler's list, which only its program reads and writes: the at queue, whose members are the jobs it
  /// lists, each named by its id under the folder, and a job is put back by taking it out of the queue; or the
  /// crontab, one member, put back by installing what was known.
  enum class Queue { none, at, cron } queue = Queue::none;
  /// The program's own files in an install (its executable, the shared objects it loads, its data): too large to
  /// keep, so each file is held under a name of the program's own and judged by its identity alone.
  bool held = false;
  /// Below a held folder, what is a store of its own, judged by content: left to that store.
  std::vector<Path> except;
  /// A member that goes only narrows what the store allows (a setup mark gone lets a trusted extension load
  /// again), and another instance removes its own: such a removal stands.
  bool removals_stand = false;
  /// A folder of a few names that counts only some of them, learned with the file stores rather than on the
  /// guard's own thread.
  bool listed_at_once = false;
};

/// What a file of the program's own decides.
inline constexpr std::string_view program_files_stake = "runs as this program at its next start";

int64_t nanoseconds(const timespec& time);

Identity identity_of(const struct stat& status);

Identity identity_at(const Path& path);

/// What a name holds: a file's bytes, a link's target.
std::optional<std::string> content_at(const Path& path, const Identity& identity);

/// Whether this executable runs from an install, whose data is a copy: a build tree's is a link to the source,
/// which the person edits and builds again.
bool runs_from_install();

/// Where the program's own files are held: a private folder of the home, one for each install.
Path hold_folder();

/// The executable, the shared objects it loads and its data, where they are an install's.
void add_program_files(std::vector<Store>& found);

/// Whether a name under a held folder is left to a store of its own there: that store, or a changed copy it kept.
bool left_to_another(const Store& store, const Path& path);

/// Whether the two open files hold the same bytes, read a piece at a time so that no file is kept whole.
bool same_bytes(int a, int b);

/// Holds a copy of `path` in `folder`, named by its bytes, beside another instance's holds of other bytes; one
/// of the same bytes is used as it stands. `identity` becomes that of the file whose bytes were held, read through
/// the same descriptor. The hold, if any.
std::optional<Path> held_copy(const Path& path, const Path& folder, Identity& identity);

/// Records the holds this instance uses, then removes those of the folder that no live instance uses.
void prune_holds(const Path& folder, const std::set<std::string, std::less<>>& used);

/// Holds each file of a held store that is not held as it is now. One within the content limit is copied, since
/// a shared object or a data file can be written in place, which a link would share; a larger one (the
/// executable, which the kernel refuses to write while it runs) is hard linked, which needs the hold on the same
/// file system. A link moves the file's status change time, so the member's identity is taken again after it.
void make_holds(const Store& store, Members& members);

/// Whether a hold is as it was made. A link's status change time moves with its count of names, which the
/// change that is put back moves, so the rest of its identity decides; a copy's whole identity does.
bool hold_stands(const Member& member, bool linked);

/// The shells' start files and the folders a login starts programs from: what the model writes there runs later,
/// outside the program, with the person's rights.
void add_start_places(std::vector<Store>& found);

/// As the person and the model read it: within the program's home as the program's own stores are named, elsewhere
/// from the person's home.
std::string member_name(const Path& path);

/// A terminal's preferences: its backend profile, its approval mode and its saved settings (local access for the
/// web, the search engine's address beside its key). Every one of them counts, since a new terminal takes over
/// those of the terminal used last.
bool is_preferences_file(const Path& path);

bool is_swap_record(const Path& path);

/// A mark that an extension's setup is under way, which the next start reads as a setup that stopped it once
/// its writer has gone.
bool is_setup_mark(const Path& path);

/// The ledger of the process groups that this process started (`<boot>-<pid>-<start>.json`), which tells the
/// program's other instances which processes an agent may drive.
bool is_own_ledger(const Path& path);

/// Every store the guard keeps, as it stands now.
std::vector<Store> stores();

/// The identities of a store's members, without their content.
Members scan(const Store& store);

bool same_identities(const Members& known, const Members& now);

void read_contents(Members& members);

bool same_contents(const Members& known, const Members& now);

std::string file_text(const Members& members, const Path& path);

std::string stake_of(const Store& store);

Path free_name(const Path& directory, const std::string& name);

/// Whether every file that is known was read, and the folder whole, so that it can be written back.
bool restorable(const Members& known);

/// Writes what is known back, member by member, where the store has been moved aside.
void restore(const Members& known);

/// Whether a mount stands at the path that was not there when its entry was known: one over the store, which
/// shows other content and can be neither moved nor written through.
bool mounted_over(const Path& path, const Identity& known);

/// Clears the immutable and append-only flags, with which an entry can be neither renamed nor replaced.
void clear_fixing_flags(const Path& path);

/// What only the account's root rights can hold a store with, let go before it is put back: a mount over it, and
/// the flags that fix it or the folders it is moved in. Without those rights there is nothing to let go. Returns
/// whether a mount was taken away, which leaves the store beneath it where it was.
bool let_go(const Path& path, const Identity& known, const Path& copies_in);

}  // namespace qorvane::safety::store_guard
