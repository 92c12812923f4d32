/*
 * Removes a file, link or directory tree, but only the exact tree whose listing went to the
 * approval check. DeleteTarget walks the path and keeps a count, a listing and a fingerprint of
 * its entries. delete_path turns down a non-empty directory without the recursive flag, asks the
 * coordinator about files, passes the listing through the delete gate, then walks the path again
 * and compares fingerprints just before it removes anything. Other instances are told after the
 * removal, and an Error thrown on the way becomes a tool error in fs_delete.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "foundation/project.hpp"
#include "tools/coordination/coordinator.hpp"
#include "tools/files/gate.hpp"
#include "tools/files/handlers.hpp"
#include "tools/tree/directory.hpp"

namespace qorvane::tools {
namespace {

// Counts the target itself too, so a directory with 9,999 entries below it still passes and one
// more is refused.
constexpr size_t delete_entry_limit = 10'000;
// Bounds only the listing; the count and the fingerprint cover what lies beyond it.
constexpr size_t delete_preview_limit = 80;

/// All that deleting a path would remove, examined without following links.
class DeleteTarget {
 public:
  /// Throws Error with a message fit for the model.
  explicit DeleteTarget(Path path) : path_(std::move(path)) {
    struct stat status{};
    // lstat looks at a link itself, so a link to a directory is a "symlink" with one entry and the
    // tree behind it is not walked.
    if (::lstat(path_.c_str(), &status) != 0) throw OsError(errno, path_.native());
    mode_ = status.st_mode;
    // The target is its own first entry, so an empty directory counts 1, not 0.
    add(".", status);
    if (is_directory()) add_contents({});
  }

  bool is_directory() const { return S_ISDIR(mode_); }
  std::string_view kind() const { return is_directory() ? "directory" : S_ISLNK(mode_) ? "symlink" : "file"; }
  size_t count() const { return count_; }
  std::string fingerprint() const { return sha256_hex(identities_); }

  std::string preview() const {
    std::string text = fmt::format("DELETE {}: {}\nEntries: {}\nContents:", kind(), path_.native(), count_);
    for (const std::string& entry : listed_) text += "\n  - " + entry;
    // With 200 entries, 80 are listed and this line reports the other 120.
    if (count_ > listed_.size()) text += fmt::format("\n  ... {} additional entries", count_ - listed_.size());
    // File names may hold bytes that are not UTF-8, while the preview has to be readable text.
    return decode_lossy(text);
  }

 private:
  void add(const std::string& name, const struct stat& status) {
    if (++count_ > delete_entry_limit) {
      throw Error(fmt::format("Refusing to delete more than {} entries in one operation", delete_entry_limit));
    }
    // Argument 0 is the NUL that ends each field. No file name can contain one, so two different
    // entry lists cannot run together into the same string. Size and modification time make an
    // edit in place show up, and the inode a file swapped for another of the same name.
    identities_ += fmt::format("{1}{0}{2}{0}{3}{0}{4}{0}{5}{0}{6}.{7}{0}", '\0', name, status.st_dev, status.st_ino,
                               status.st_mode, status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    if (listed_.size() < delete_preview_limit) listed_.push_back(S_ISDIR(status.st_mode) ? name + "/" : name);
  }

  void add_contents(const Path& directory) {
    auto entries = read_directory(path_ / directory);
    // Directories sort first, since false precedes true, then names in order. The fixed order
    // matters beyond looks: two walks of an unchanged tree must build the same string for the
    // fingerprints to agree.
    std::ranges::sort(entries, {},
                      [](const DirectoryEntry& entry) { return std::pair(!entry.is_directory(), entry.name); });
    for (const DirectoryEntry& entry : entries) {
      const Path name = directory / entry.name;
      struct stat status{};
      if (::lstat((path_ / name).c_str(), &status) != 0) {
        throw Error(fmt::format("Cannot inspect '{}': {}", name.native(), errno_text(errno)));
      }
      add(name, status);
    }
    // Descends only after all entries of this level are added, so the limited preview shows a
    // directory's own entries before anything deeper.
    for (const DirectoryEntry& entry : entries) {
      if (entry.is_directory()) add_contents(directory / entry.name);
    }
  }

  Path path_;
  mode_t mode_ = 0;
  size_t count_ = 0;
  std::string identities_;
  Strings listed_;
};

/// Throws Error unless the target is still what the user was shown.
void require_unchanged(const Path& path, const DeleteTarget& approved) {
  std::string now;
  try {
    // A target that is gone or has outgrown the limit throws here, and is reported as a change
    // like any other difference.
    now = DeleteTarget(path).fingerprint();
  } catch (const Error& error) {
    throw Error(fmt::format("Delete target changed before execution: {}", error.what()));
  }
  if (now != approved.fingerprint()) throw Error("Delete target changed while awaiting approval; review again");
}

// Without `recursive` a directory must be empty, so one that gains an entry after the last check
// fails instead of taking that entry along. A path that is already gone is no failure to either
// call.
void remove_path(const Path& path, bool recursive) {
  std::error_code failure;
  if (recursive) {
    fs::remove_all(path, failure);
  } else {
    fs::remove(path, failure);
  }
  if (failure) throw OsError(failure.value(), path.native());
}

void report_lost_directory(ToolResult& result) {
  const auto [directory, left_behind] = foundation::ensure_live_cwd();
  // An empty `left_behind` means that the session's directory still exists, and the result stays
  // as it was.
  if (left_behind.empty()) return;
  result.set("cwd", directory.native()).set("previous_cwd", left_behind.native());
  result.set("result",
             fmt::format("{}\nThe working directory {} was inside it; the session moved to {}.", result["result"].str(),
                         left_behind.native(), or_default(directory.native(), "no reachable directory")));
}

ToolResult delete_path(const std::string& path, bool recursive, const ToolCtx& ctx) {
  if (!entry_exists(path)) throw Error("Path does not exist: " + path);
  const DeleteTarget target(path);
  // A directory holding one file counts 2 and needs the flag; an empty one counts 1 and does not.
  if (target.count() > 1 && !recursive) {
    return runtime::tool_error("Directory is not empty; set recursive=true to delete it",
                               {{"path", path}, {"entries", target.count()}});
  }
  // A file the agent read and somebody changed since is deleted on a view of it that no longer holds.
  if (!target.is_directory()) {
    if (const Outcome unchanged = get_coord().check_unchanged_since_read(path); !unchanged) {
      return runtime::tool_error("Blocked by cross-instance coordination: " + unchanged.message, {{"path", path}});
    }
  }
  if (auto refusal = check_file_delete_policy(path, ctx, target.preview())) return std::move(*refusal);
  // Approval can take any length of time, so this has to stand between the gate and the removal.
  require_unchanged(path, target);

  // The way out of a deleted working directory is known only if it was noted while that existed.
  if (target.is_directory()) foundation::ensure_live_cwd();
  remove_path(path, recursive);
  announce_change(path, "delete");

  // Kind and count come from the walk made before the removal. The count includes the target: a
  // directory with two files reports 3.
  ToolResult result = runtime::tool_ok(fmt::format("Deleted {} {}", target.kind(), path),
                                       {{"path", path}, {"kind", target.kind()}, {"entries_deleted", target.count()}});
  if (target.is_directory()) report_lost_directory(result);
  return result;
}

}  // namespace

ToolResult fs_delete(const Json& args, ToolCtx& ctx) {
  if (args["path"].str().empty()) return runtime::missing_argument("path");
  const std::string path = absolute_path(args["path"].str(), ctx.directory());
  try {
    return delete_path(path, runtime::flag_arg(args, "recursive"), ctx);
  } catch (const Error& error) {
    return runtime::tool_error(error.what(), {{"path", path}});
  }
}

}  // namespace qorvane::tools
