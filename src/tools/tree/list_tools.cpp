/*
 * Two listing tools share one pattern: build the complete, ordered list first, then hand entries
 * from the call's offset to a Listing until it turns one away. Having the whole list is what lets
 * a result report a total and a next offset. One tool reads a single directory, the other drains a
 * glob walk and sorts what it found. Each call builds its list again, so an offset from an earlier
 * result fits only as long as the tree has not changed.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/lists.hpp"
#include "base/utf8.hpp"
#include "tools/files/handlers.hpp"
#include "tools/tree/listing.hpp"
#include "tools/tree/walk.hpp"

namespace qorvane::tools {
namespace {

// The name goes into the result decoded, so it may differ from the bytes on disk; `path` is what
// the file system is asked about. The size is null for a directory, for whatever `is_file`
// rejects, and when no stamp could be had.
Json describe_entry(std::string_view key, std::string_view name, const Path& path, bool is_directory) {
  const auto stamp = !is_directory && is_file(path) ? file_stamp(path) : std::nullopt;
  return Json::object({{std::string(key), decode_lossy(name)},
                       {"type", is_directory ? "dir" : "file"},
                       {"size", stamp ? Json(stamp->size) : Json()}});
}

/// The walk's matches, directories first, each with `relative` rewritten to start from `cwd`.
std::vector<WalkEntry> sorted_matches(TreeWalk& walk, const Strings& excludes, const Path& cwd) {
  std::vector<WalkEntry> found;
  while (auto entry = walk.next()) {
    // The excludes are tested on the full path, so this does not depend on the rewriting of
    // `relative` below.
    if (matches_any(excludes, entry->path)) continue;
    entry->relative = relative_path(entry->path, cwd);
    found.push_back(std::move(*entry));
  }
  // With directory `src/z` and file `a.txt`, `src/z` comes first; two entries of the same kind
  // compare byte by byte, so `B` precedes `a`. Offsets count positions in this order.
  std::ranges::sort(found, [](const WalkEntry& a, const WalkEntry& b) {
    return a.is_directory != b.is_directory ? a.is_directory : a.relative < b.relative;
  });
  return found;
}

}  // namespace

ToolResult fs_ls(const Json& args, ToolCtx& ctx) {
  const Path directory = resolve_path(args["path"].str_or("."), ctx);
  const safety::private_files::Snapshot rules;
  auto entries = read_directory(directory);
  // Filtering comes before any counting, so `total` and `offset` cover only the entries the rules
  // allow.
  std::erase_if(entries, [&](const DirectoryEntry& entry) { return !rules.allowed(directory / entry.name); });

  Listing listing("fs.ls", args, "limit", ctx);
  // An offset at or past the end adds nothing: the result has an empty list, and no note, because
  // no entry was turned away.
  for (size_t i = listing.offset(); i < entries.size(); ++i) {
    const Path path = directory / entries[i].name;
    if (!listing.add(describe_entry("name", entries[i].name, path, is_dir(path)))) break;
  }
  ToolResult result = runtime::tool_ok(listing.entries(), {{"path", directory.native()},
                                                           {"count", listing.entries().size()},
                                                           {"total", entries.size()},
                                                           {"offset", listing.offset()}});
  // With 120 entries, offset 50 and 30 taken, `next` is 80 and the note promises 40 more. The
  // subtraction cannot wrap, since `next` is the index of an entry that exists but did not fit.
  if (const auto next = listing.next_offset()) {
    result.set("truncated", true);
    result.set("note", fmt::format("{} more entr(ies) in this directory - continue with offset={}",
                                   entries.size() - *next, *next));
  }
  return result;
}

ToolResult fs_glob(const Json& args, ToolCtx& ctx) {
  const Path base = resolve_path(args["path"].str_or("."), ctx);
  TreeWalk walk(base, Globs(split_list(args["pattern"].str())));
  const auto found = sorted_matches(walk, active_excludes(base), ctx.directory());

  Listing listing("fs.glob", args, "max_results", ctx);
  for (size_t i = listing.offset(); i < found.size(); ++i) {
    if (!listing.add(describe_entry("path", found[i].relative, found[i].path, found[i].is_directory))) break;
  }
  const auto next = listing.next_offset();
  // Read after the walk has been drained; before that the note and the scan count would not be
  // final.
  const std::string& incomplete = walk.incomplete_note();
  // `truncated` covers two cases. A full listing continues at the next offset, whereas a walk that
  // stopped early has entries no offset can reach, and `total` then counts only the matches found
  // before it stopped.
  ToolResult result = runtime::tool_ok(listing.entries(), {{"matches", listing.entries().size()},
                                                           {"total", found.size()},
                                                           {"offset", listing.offset()},
                                                           {"truncated", next || !incomplete.empty()},
                                                           {"entries_scanned", walk.entries_scanned()}});
  if (next) result.set("note", fmt::format("{} more match(es) - continue with offset={}", found.size() - *next, *next));
  if (!incomplete.empty()) result.set("incomplete", incomplete);
  return result;
}

}  // namespace qorvane::tools
