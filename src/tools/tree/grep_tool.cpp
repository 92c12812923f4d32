/*
 * Searches one file or a whole tree for a pattern and returns one page of the matches. `fs_grep`
 * checks the arguments and sends a single file straight to `FileSearch`; a tree goes through
 * `search_tree`, which alternates between walking ahead for a batch, searching it on several
 * threads and handing the outcomes to `GrepReport` in walk order. That fixed order is what gives
 * an offset its meaning from one call to the next. Files left unsearched are reported with a
 * reason, except those excluded.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/lists.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "runtime/context_budget.hpp"
#include "safety/classifiers.hpp"
#include "tools/files/handlers.hpp"
#include "tools/tree/file_search.hpp"
#include "tools/tree/listing.hpp"
#include "tools/tree/walk.hpp"

namespace qorvane::tools {
namespace {

constexpr int64_t default_max_file_size = 8 * 1024 * 1024;
constexpr size_t listed_skipped_files = 20;

/// Files are searched in parallel, in batches that start small so that a search that fills up stops soon.
constexpr size_t first_batch_size = 16;
constexpr size_t largest_batch_size = 2048;
constexpr size_t search_threads = 6;

/// Gathers the outcome of each file, in walk order, into the result.
class GrepReport {
 public:
  GrepReport(Listing listing, Path cwd) : listing_(std::move(listing)), cwd_(std::move(cwd)) {}

  /// False once the result is full.
  bool add(const std::string& path, FileMatches found) {
    // The path is worked out only for a file that will be mentioned, as most files of a large tree
    // may have nothing to report.
    const bool mentioned = !found.matches.empty() || !found.skip_reason.empty();
    const std::string file = mentioned ? decode_lossy(relative_path(path, cwd_).native()) : "";
    for (LineMatch& match : found.matches) {
      // Matches before the offset are counted but not stored: with an offset of 50 the first 50 go
      // by and the 51st is the first one offered to the listing.
      if (matches_seen_++ < listing_.offset()) continue;
      if (!listing_.add(Json::object({{"file", file}, {"line", match.line}, {"content", std::move(match.content)}}))) {
        return false;
      }
    }
    // A file can have both matches and a reason, when the search broke off midway; its matches are
    // kept and it counts as skipped. All skipped files are counted, though only the first 20 are
    // listed.
    if (found.skip_reason.empty()) {
      ++files_scanned_;
    } else if (++skipped_count_ <= listed_skipped_files) {
      skipped_.push_back(Json::object({{"file", file}, {"reason", found.skip_reason}}));
    }
    return true;
  }

  ToolResult result(int64_t entries_scanned = 0, const std::string& walk_note = {}) const {
    const auto next = listing_.next_offset();
    // Either an incomplete walk or a skipped file marks the result as truncated, even when no
    // further page exists.
    const std::string incomplete = join_present({walk_note, skipped_note()}, " ");
    ToolResult result = runtime::tool_ok(listing_.entries(), {{"matches", listing_.entries().size()},
                                                              {"offset", listing_.offset()},
                                                              {"files_scanned", files_scanned_},
                                                              {"truncated", next || !incomplete.empty()},
                                                              {"entries_scanned", entries_scanned},
                                                              {"paths_relative_to", cwd_.native()}});
    if (next) result.set("note", fmt::format("more matches than this result holds - continue with offset={}", *next));
    if (!skipped_.empty()) result.set("skipped_files", skipped_);
    if (!incomplete.empty()) result.set("incomplete", incomplete);
    return result;
  }

 private:
  std::string skipped_note() const {
    if (skipped_count_ == 0) return {};
    return fmt::format(
        "{} file(s) were NOT searched (see skipped_files), so zero matches there is not evidence of absence. Search a "
        "skipped file by passing it as `path`, or raise `max_file_size`.",
        skipped_count_);
  }

  Listing listing_;
  Path cwd_;
  size_t matches_seen_ = 0;
  size_t files_scanned_ = 0;
  size_t skipped_count_ = 0;
  Json skipped_ = Json::array();
};

struct Candidate {
  WalkEntry file;
  int64_t entries_scanned = 0;       ///< how far the walk was when it came to the file
  std::optional<FileMatches> found;  ///< none for an excluded file
};

std::vector<Candidate> next_batch(TreeWalk& walk, size_t size) {
  std::vector<Candidate> batch;
  while (batch.size() < size) {
    auto entry = walk.next();
    if (!entry) break;
    // Directories and unreadable entries take no place in the batch, so a batch comes out empty
    // only when the walk has ended. The walk's count is stored per file because the walk runs
    // ahead of the report.
    if (!entry->is_directory && entry->readable) batch.push_back({std::move(*entry), walk.entries_scanned(), {}});
  }
  return batch;
}

bool is_excluded(const Strings& excludes, const WalkEntry& file) {
  // Both forms are tried, so a pattern may be written against the full path or against the one
  // below the root.
  return matches_any(excludes, file.path) || matches_any(excludes, file.relative);
}

/// A search over a tree reads no keys: only naming one, which asks, does. Said in the result, so that no match there
/// is not taken for absence.
const FileMatches credential_skip{.skip_reason = "credential material: search it by naming it as `path`, which asks"};

ToolResult search_tree(TreeWalk& walk, const Strings& excludes, const FileSearch& search, GrepReport& report,
                       bool reads_credentials) {
  // Sizes run 16, 32, 64 and so on up to 2048. A result that fills early costs little surplus
  // work, while a long search keeps its threads busy.
  for (size_t size = first_batch_size;; size = std::min(2 * size, largest_batch_size)) {
    std::vector<Candidate> batch = next_batch(walk, size);
    if (batch.empty()) return report.result(walk.entries_scanned(), walk.incomplete_note());
    // Each task writes only the `found` of its own candidate. The report has no lock, so it is
    // touched only after the whole batch is done, on the calling thread.
    parallel_for("grep", batch.size(), search_threads, [&](size_t i) {
      const WalkEntry& file = batch[i].file;
      if (is_excluded(excludes, file)) return;
      const bool withheld = !reads_credentials && safety::is_credential_path(file.path);
      batch[i].found = withheld ? credential_skip : search.search(file.path);
    });
    for (auto& [file, entries_scanned, found] : batch) {
      // When the result is full, the count stored with this file is returned instead of the walk's
      // current one, which already covers the rest of the batch.
      if (found && !report.add(file.path, std::move(*found))) return report.result(entries_scanned);
    }
  }
}

/// A glob without a "/" matches at any depth.
Globs include_globs(const Json& args) {
  Strings patterns = split_list(args["include"].str_or(args["glob"].str()));
  for (std::string& pattern : patterns) {
    if (!contains(pattern, "/")) pattern.insert(0, "**/");
  }
  return Globs(std::move(patterns));
}

}  // namespace

ToolResult fs_grep(const Json& args, ToolCtx& ctx) {
  if (args["pattern"].str().empty()) return runtime::missing_argument("pattern");
  std::string error;
  const unsigned case_flag = runtime::flag_arg(args, "case_sensitive", true) ? Regex::none : Regex::icase;
  const auto pattern = Regex::compile(args["pattern"].str(), Regex::multiline | case_flag, &error);
  if (!pattern) return runtime::tool_error("Invalid regex: " + error);
  const Path root = resolve_path(args["path"].str_or("."), ctx);
  if (!path_exists(root)) return runtime::tool_error("Path not found: " + root.native());

  const Listing listing("fs.grep", args, "max_results", ctx);
  GrepReport report(listing, ctx.directory());
  Strings excludes = split_list(args["exclude"].str());
  // One file may have to supply all matches before the offset, a full page and one more that shows
  // a next page exists: offset 50 and capacity 100 give a limit of 151.
  SearchLimits limits{
      .matches = listing.offset() + listing.capacity() + 1,
      .line_chars = static_cast<size_t>(std::max<int64_t>(1, runtime::thread_chars("grep_line", ctx.state.get())))};

  // A file asked for by name is searched whatever its size and whatever searches usually leave out.
  if (!is_dir(root)) {
    // Only the caller's own excludes apply here, since the usual ones are added further down. The
    // size limit too is set after this branch, so it is still unbounded.
    if (!is_excluded(excludes, {.path = root, .relative = root.filename()})) {
      report.add(root, FileSearch(*pattern, limits).search(root));
    }
    return report.result();
  }
  limits.file_size = args["max_file_size"].truthy() ? args["max_file_size"].as_int() : default_max_file_size;
  // Joins the usual excludes to the caller's, leaving out those for a directory that the root
  // itself lies in; otherwise naming such a directory would find nothing.
  std::ranges::move(active_excludes(root), std::back_inserter(excludes));
  TreeWalk walk(root, include_globs(args));
  // A folder of keys that was named, and so approved, is searched whole.
  const bool reads_credentials = safety::is_credential_path(root) || safety::is_credential_path(real_path(root));
  return search_tree(walk, excludes, FileSearch(*pattern, limits), report, reads_credentials);
}

}  // namespace qorvane::tools
