#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "tools/pager/page_table.hpp"

/// Files as paged documents. An agent keeps one cursor per file, and a page it has left is replaced
/// in its context by a stub. All of that is stored in `state`, the agent's state record, which the
/// caller keeps locked for the length of a call. Paths are absolute.
namespace qorvane::tools {

inline constexpr size_t max_pins = 2;

/// `[size, modification time in ns]`, as stored in records; `[0, 0]` for a missing file.
Json fingerprint(const Path& path);

/// Sorted, and joined where they overlap or touch.
std::vector<LineRange> merge_ranges(std::vector<LineRange> ranges);
/// Whether one single range holds all of `wanted`.
bool covered(const std::vector<LineRange>& ranges, LineRange wanted);
/// To and from the stored form `[[first, last], ...]`.
Json ranges_to_json(const std::vector<LineRange>& ranges);
std::vector<LineRange> ranges_from_json(const Json& stored);

/// The pages that must go out verbatim: the one under the cursor and the pinned ones.
std::set<int64_t> live_pages(const Json& state, const std::string& path);
/// What stands in for a page that is no longer live; empty when it was never delivered.
std::string stub_for(const Json& state, const std::string& path, int64_t page);
/// The lines the model still sees, unless the file has changed since it read them.
std::vector<LineRange> visible_ranges(const Json& state, const std::string& path);

/// Records that the agent's own tools changed a file it has been paging through.
void mark_edited(Json& state, const std::string& path);
bool is_edited(const Json& state, const std::string& path);
/// The files marked as edited and not read since, sorted.
Strings stale_files(const Json& state);

/// Records a windowed read. Returns how many windows in a row resumed where the last one ended.
int64_t note_window(Json& state, const std::string& path, LineRange window);
/// Advice to turn pages instead of walking by windows; empty for a short streak.
std::string walk_notice(const std::string& path, int64_t first_line, int64_t streak, int64_t published_page_chars);

/// One agent's record of one version of a file. A view into the state, for use under its lock.
class PagedFile {
 public:
  /// The record of the file as it is now. One for an older version is replaced.
  static PagedFile open(Json& state, const std::string& path, int64_t published_page_chars);

  int64_t page_count() const;
  int64_t page_chars() const;
  LineRange lines_of(int64_t page) const;
  /// The page last delivered; 0 before the first.
  int64_t cursor() const;
  /// Whether it replaced an older version's record and nothing has been delivered since.
  bool repaged() const;

  /// The page meant by a number, by "next", "prev", "first" or "last", or by nothing.
  int64_t resolve_page(const Json& requested) const;
  /// Moves the cursor to the page. Returns how often it has now been delivered.
  int64_t note_page_delivered(int64_t page);
  /// Puts the note on the page's stub. False for a blank note or an unknown page.
  bool attach_note(int64_t page, std::string_view note);
  /// Returns the page that was unpinned to make room.
  std::optional<int64_t> set_pin(int64_t page, bool pinned);

 private:
  PagedFile(Json& state, std::string path) : state_(state), path_(std::move(path)) {}
  Json& record() const;
  void store_stub(int64_t page, std::string_view note);

  Json& state_;
  std::string path_;
};

}  // namespace qorvane::tools
