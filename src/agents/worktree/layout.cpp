/*
 * Keeps two kinds of record on disk: an owner file beside each worktree, naming the process that
 * made it, and one marker per repository in the account's folder. The owner file is written first
 * and later extended with the seed; the liveness test compares such a record with the running
 * system. Writes are best effort, so readers must cope with an absent record.
 */
#include "agents/worktree/layout.hpp"

#include <unistd.h>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "terminal/process_table.hpp"

namespace qorvane::agents {
namespace {

std::string boot_id() { return trim(read_text("/proc/sys/kernel/random/boot_id").value_or("")); }

std::string start_time(pid_t pid) {
  const auto ticks = terminal::start_ticks(pid);
  return ticks ? std::to_string(*ticks) : "";
}

Path marker_folder() { return foundation::account_path(foundation::AccountPath::home) / "worktree_roots"; }

// Hashing the resolved path gives a repository the same marker when it is reached through a link.
Path marker_file(const Path& root) { return marker_folder() / sha1_hex(real_path(root).native()).substr(0, 16); }

}  // namespace

std::vector<Path> worktrees_in(const Path& root) {
  std::vector<Path> entries = list_dir(worktree_folder(root));
  // Dot entries include `.owners`, which shares this folder with the worktrees.
  std::erase_if(entries, [](const Path& entry) {
    return entry.filename().native().starts_with('.') || !is_dir(entry) || is_link(entry);
  });
  return entries;
}

Path outermost_root(const Path& root) { return split_once(root.native(), "/.qorvane/worktrees/").first; }

Path owner_file(const Path& worktree) {
  return worktree.parent_path() / ".owners" / (worktree.filename().string() + ".json");
}

void write_owner_record(const Path& worktree) {
  best_effort("write the worktree owner", [&] {
    const Json record = Json::object(
        {{"pid", getpid()}, {"started", unix_time()}, {"boot_id", boot_id()}, {"starttime", start_time(getpid())}});
    make_dirs(owner_file(worktree).parent_path());
    write_atomic(owner_file(worktree), record.dump(), {.sync = false});
  });
}

void note_seed_tree(const Path& worktree, const std::string& base_commit, const std::string& tree) {
  best_effort("record the worktree's base commit", [&] {
    Json record = foundation::load_json(owner_file(worktree));
    // A record made here from nothing would hold no pid, and owner_is_alive would take the
    // worktree for abandoned.
    if (!record.is_object()) return;
    record.set("base_commit", base_commit).set("seed_tree", tree);
    write_atomic(owner_file(worktree), record.dump(), {.sync = false});
  });
}

bool owner_is_alive(const Json& record) {
  const int64_t number = record["pid"].to_int().value_or(0);
  // A missing pid reads as 0 and is refused here, as is a number that the cast below would change.
  if (number <= 1 || !std::in_range<pid_t>(number)) return false;
  const auto pid = static_cast<pid_t>(number);
  const std::string boot = boot_id();
  // After a reboot the same pid means another process. An id missing on either side decides
  // nothing: an absent field falls back to `boot` and compares equal.
  if (!boot.empty() && record["boot_id"].str_or(boot) != boot) return false;
  // A process that took over the pid has another start time, and one that is gone yields "", which
  // cannot equal a recorded value.
  if (record["starttime"].truthy()) return record["starttime"].text() == start_time(pid);
  // A kernel thread, which may have taken the id, has no command line.
  return process_exists(pid) && try_read_bytes(fmt::format("/proc/{}/cmdline", pid), 1) != "";
}

void register_worktree_root(const Path& root) {
  best_effort("write the worktree marker", [&] {
    make_dirs(marker_folder(), 0700);
    write_atomic(marker_file(root), real_path(root).native(), {.sync = false});
  });
}

void forget_worktree_root(const Path& root) {
  best_effort("remove the worktree marker", [&] { remove_file(marker_file(root)); });
}

std::vector<Path> known_worktree_roots() {
  std::vector<Path> roots;
  for (const Path& marker : list_dir(marker_folder())) {
    // A marker that cannot be read is skipped but kept; only one whose content names no existing
    // directory is deleted.
    const auto root = marker.extension() == ".tmp" ? std::nullopt : try_read_bytes(marker);
    if (!root) continue;
    if (is_dir(*root)) {
      roots.emplace_back(*root);
    } else {
      remove_file(marker);
    }
  }
  return roots;
}

}  // namespace qorvane::agents
