#include "extensions/folder_swap.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/hash.hpp"
#include "base/sole_fd.hpp"
#include "base/text.hpp"
#include "extensions/manifest.hpp"
#include "extensions/setup_marks.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"

namespace qorvane::extensions {
namespace {

constexpr std::string_view journal_suffix = ".swap";

Path backup_of(const Path& target) { return target.parent_path() / ("." + target.filename().native() + ".old"); }
Path journal_of(const Path& target) {
  return target.parent_path() / ("." + target.filename().native() + std::string(journal_suffix));
}

/// What decides a swap is kept with the account rather than beside the folder: a project's files are anyone's to
/// write, and a journal or an approval they carried would remove an install or run code that nobody approved.
Path record_base(const Path& target) {
  return foundation::account_path(foundation::AccountPath::home) / "extension-swaps" /
         sha256_hex(absolute_path(target).native());
}
Path record_of(const Path& target) { return record_base(target).native() + ".json"; }

/// Held by whoever replaces the folder or undoes its swap; the kernel lets go of it when that process ends. No
/// value while another holds it.
SoleFd lock_folder(const Path& target) {
  const Path lock = record_base(target).native() + ".lock";
  make_dirs(lock.parent_path(), 0700);
  SoleFd fd = open_sole_file(lock, O_RDWR | O_CREAT, 0600);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return fd;
}

struct SwapRecord {
  bool had_earlier = false;
  Json approval;
};

/// The account's record of the swap of `target`, when the journal beside it names the same swap.
std::optional<SwapRecord> matching_record(const Path& target) {
  std::optional<SwapRecord> found;
  best_effort("read a swap record", [&] {
    const auto bytes = try_read_bytes(record_of(target), 1 << 20);
    const auto journal = try_read_bytes(journal_of(target), 1 << 16);
    if (!bytes || !journal) return;
    const Json record = Json::parse(*bytes);
    const std::string token = record["token"].text();
    if (record["target"].text() != absolute_path(target).native() || token.empty()) return;
    if (Json::parse(*journal)["token"].text() != token) return;
    found = SwapRecord{.had_earlier = record["earlier"].truthy(), .approval = record["approval"]};
  });
  return found;
}

/// Puts the earlier state back. A record that says there was an earlier copy while none was set aside was written
/// just before the move: the folder in place is still the earlier one.
void roll_back(const Path& target, const SwapRecord& record) {
  const Path backup = backup_of(target);
  if (record.had_earlier && !entry_exists(backup)) return;
  remove_tree(target);
  if (record.had_earlier) rename_path(backup, target);
  restore_copy_approval(target, record.approval);
  // The copy that stopped a start while it loaded is gone.
  clear_setup_marks(target);
}

/// Moves a journal that this account did not write out of the way, under a name that no scan takes up again.
std::optional<Path> set_journal_aside(const Path& journal) {
  const Path aside = journal.native() + fmt::format(".foreign-{}", static_cast<int64_t>(unix_time()));
  std::optional<Path> moved;
  best_effort("move a swap journal aside", [&] {
    rename_path(journal, aside);
    moved = aside;
  });
  return moved;
}

/// Settles what an earlier swap of `target` left, under the folder's lock.
Recovered settle(const Path& target) {
  Recovered found;
  const Path journal = journal_of(target);
  if (const auto record = matching_record(target)) {
    best_effort("roll back an interrupted swap", [&] { roll_back(target, *record); });
    remove_file(journal);
    found.undone.push_back(target);
  } else if (entry_exists(journal)) {
    // Nothing is undone or removed for it, the earlier copy beside it included.
    if (auto moved = set_journal_aside(journal)) found.set_aside.push_back(std::move(*moved));
    return found;
  }
  // Our record without a journal is a kept swap cut off before it removed the earlier copy. Without our record, an
  // earlier copy is not ours to remove.
  if (entry_exists(record_of(target))) remove_tree(backup_of(target));
  remove_file(record_of(target));
  return found;
}

/// Settles the swap of `target` unless another process is making it.
Recovered recover_swap(const Path& target) {
  Recovered found;
  best_effort("settle an earlier swap", [&] {
    if (const SoleFd lock = lock_folder(target)) found = settle(target);
  });
  return found;
}

}  // namespace

SoleFd lock_install(const Path& target) {
  SoleFd lock = lock_folder(target);
  if (!lock) {
    throw Error(fmt::format("Another process is installing {} at this moment; try again once it is done.",
                            target.filename().native()));
  }
  return lock;
}

FolderSwap::FolderSwap(Path target) : FolderSwap(target, lock_install(target)) {}

FolderSwap::FolderSwap(Path target, SoleFd lock)
    : target_(std::move(target)), backup_(backup_of(target_)), journal_(journal_of(target_)), lock_(std::move(lock)) {
  make_dirs(target_.parent_path());
  settle(target_);
  had_earlier_ = entry_exists(target_);
  approval_ = copy_approval(target_);
  const std::string token = random_hex(32);
  write_atomic(record_of(target_),
               Json::object({{"target", absolute_path(target_).native()},
                             {"earlier", had_earlier_},
                             {"approval", approval_},
                             {"token", token}})
                   .dump(),
               {.mode = 0600});
  write_atomic(journal_, Json::object({{"name", target_.filename().native()}, {"token", token}}).dump());
  remove_tree(backup_);
  if (had_earlier_) rename_path(target_, backup_);
}

FolderSwap::~FolderSwap() {
  if (!decided_) undo();
}

void FolderSwap::keep() {
  decided_ = true;
  remove_file(journal_);
  remove_tree(backup_);
  remove_file(record_of(target_));
}

void FolderSwap::undo() noexcept {
  decided_ = true;
  best_effort("roll back a swap", [&] {
    roll_back(target_, {.had_earlier = had_earlier_, .approval = approval_});
    remove_file(journal_);
    remove_file(record_of(target_));
  });
}

void Recovered::add(Recovered more) {
  std::ranges::move(more.undone, std::back_inserter(undone));
  std::ranges::move(more.set_aside, std::back_inserter(set_aside));
}

Recovered recover_swaps(const Path& root) {
  Recovered found;
  best_effort("sweep the debris of swaps", [&] {
    for (const Path& entry : list_dir(root)) {
      const std::string file = entry.filename().native();
      if (!file.starts_with(".")) continue;
      // The temporary file of a journal whose write was cut off.
      if (file.starts_with("..") && file.ends_with(".tmp")) {
        const std::string journal = split_once(file.substr(1), std::string(journal_suffix) + ".").first;
        if (is_write_debris(entry, root / (journal + std::string(journal_suffix)))) remove_file(entry);
        continue;
      }
      // A journal, an earlier copy, or a folder being unpacked beside its place, which is only ever half there.
      for (const std::string_view suffix : {journal_suffix, std::string_view(".old"), std::string_view(".incoming")}) {
        if (!file.ends_with(suffix)) continue;
        const std::string name = file.substr(1, file.size() - 1 - suffix.size());
        if (!is_extension_name(name)) continue;
        if (suffix == ".incoming") {
          best_effort("remove a swap's staging folder", [&] {
            if (const SoleFd lock = lock_folder(root / name)) remove_tree(entry);
          });
        } else {
          found.add(recover_swap(root / name));
        }
      }
    }
  });
  return found;
}

namespace {

/// Our records whose journal is gone: swaps that a kill cut off after they were kept, or before their journal was
/// written. Settling one removes what it left, under its lock.
void settle_lone_records() {
  best_effort("sweep stale swap records", [&] {
    const Path folder = foundation::account_path(foundation::AccountPath::home) / "extension-swaps";
    for (const Path& entry : list_dir(folder)) {
      if (entry.extension() != ".json") continue;
      best_effort("read a swap record", [&] {
        const Path target = Json::parse(read_bytes(entry, 1 << 20))["target"].text();
        if (!target.empty() && record_of(target) == entry && !entry_exists(journal_of(target))) recover_swap(target);
      });
    }
  });
}

}  // namespace

Recovered recover_interrupted_installs() {
  Recovered found = recover_swaps(foundation::extensions_dir());
  found.add(recover_swaps(foundation::global_extensions_dir()));
  settle_lone_records();
  return found;
}

}  // namespace qorvane::extensions
