#include "extensions/folder_swap.hpp"

#include "base/error.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "extensions/manifest.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"

namespace qorvane::extensions {
namespace {

constexpr std::string_view journal_suffix = ".swap";

Path backup_of(const Path& target) { return target.parent_path() / ("." + target.filename().native() + ".old"); }
Path journal_of(const Path& target) {
  return target.parent_path() / ("." + target.filename().native() + std::string(journal_suffix));
}

/// The approval that the earlier copy had, kept with the account rather than beside the folder: a project's files
/// are anyone's to write, and an approval they carried would run code that nobody approved.
Path approval_record_of(const Path& target) {
  return foundation::account_path(foundation::AccountPath::home) / "extension-swaps" /
         (sha256_hex(absolute_path(target).native()) + ".json");
}

/// What this account recorded for the swap of `target`; nothing when it recorded none.
std::optional<Json> recorded_approval(const Path& target) {
  std::optional<Json> approval;
  best_effort([&] {
    const auto bytes = try_read_bytes(approval_record_of(target), 1 << 20);
    if (!bytes) return;
    const Json record = Json::parse(*bytes);
    if (record["target"].text() == absolute_path(target).native()) approval = record["approval"];
  });
  return approval;
}

/// Puts the earlier state back from what the journal says. A journal that says there was an earlier copy while
/// none was set aside was written just before the move: the folder in place is still the earlier one. The earlier
/// approval comes back only when this account recorded it.
void roll_back(const Path& target, bool had_earlier, const std::optional<Json>& approval) {
  const Path backup = backup_of(target);
  if (had_earlier && !entry_exists(backup)) return;
  remove_tree(target);
  if (had_earlier) rename_path(backup, target);
  if (approval) restore_copy_approval(target, *approval);
}

/// Rolls back the swap of `target` that its journal says was left undecided, and removes an earlier copy that a
/// kept swap had not removed yet.
void recover_swap(const Path& target) {
  if (const Path journal = journal_of(target); entry_exists(journal)) {
    best_effort([&] {
      const Json record = Json::parse(read_bytes(journal));
      roll_back(target, record["earlier"].truthy(), recorded_approval(target));
    });
    remove_file(journal);
  }
  remove_file(approval_record_of(target));
  remove_tree(backup_of(target));
}

}  // namespace

FolderSwap::FolderSwap(Path target)
    : target_(std::move(target)), backup_(backup_of(target_)), journal_(journal_of(target_)) {
  make_dirs(target_.parent_path());
  recover_swap(target_);
  had_earlier_ = entry_exists(target_);
  approval_ = copy_approval(target_);
  const Path record = approval_record_of(target_);
  make_dirs(record.parent_path());
  write_atomic(record, Json::object({{"target", absolute_path(target_).native()}, {"approval", approval_}}).dump(),
               {.mode = 0600});
  write_atomic(journal_, Json::object({{"name", target_.filename().native()}, {"earlier", had_earlier_}}).dump());
  remove_tree(backup_);
  if (had_earlier_) rename_path(target_, backup_);
}

FolderSwap::~FolderSwap() {
  if (!decided_) undo();
}

void FolderSwap::keep() {
  decided_ = true;
  remove_file(journal_);
  remove_file(approval_record_of(target_));
  remove_tree(backup_);
}

void FolderSwap::undo() noexcept {
  decided_ = true;
  best_effort([&] {
    roll_back(target_, had_earlier_, approval_);
    remove_file(journal_);
    remove_file(approval_record_of(target_));
  });
}

void recover_swaps(const Path& root) {
  best_effort([&] {
    for (const Path& entry : list_dir(root)) {
      const std::string file = entry.filename().native();
      if (!file.starts_with(".")) continue;
      // The temporary file of a journal whose write was cut off: ".<journal's name>.<random>.tmp".
      if (file.starts_with("..") && file.ends_with(".tmp") && contains(file, std::string(journal_suffix) + ".")) {
        remove_file(entry);
        continue;
      }
      // A journal, an earlier copy, or a folder being unpacked beside its place, which is only ever half there.
      for (const std::string_view suffix : {journal_suffix, std::string_view(".old"), std::string_view(".incoming")}) {
        if (!file.ends_with(suffix)) continue;
        const std::string name = file.substr(1, file.size() - 1 - suffix.size());
        if (!is_extension_name(name)) continue;
        if (suffix == ".incoming") {
          remove_tree(entry);
        } else {
          recover_swap(root / name);
        }
      }
    }
  });
}

void recover_interrupted_installs() {
  recover_swaps(foundation::extensions_dir());
  recover_swaps(foundation::global_extensions_dir());
}

}  // namespace qorvane::extensions
