#include "tools/pager/pager.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/clock.hpp"
#include "tools/pager/stub.hpp"

namespace qorvane::tools {
namespace {

constexpr std::string_view pager_key = "_pager";
/// Apart from the pager's store, where a walk record would pass for an outdated version of its file.
constexpr std::string_view walk_key = "_pager_walk";

constexpr size_t max_tracked_files = 64;
constexpr int64_t walk_tolerance_lines = 5;
constexpr int64_t walk_notice_after = 2;

LineRange range_from_json(const Json& pair) { return {pair[0].as_int(), pair[1].as_int()}; }

/// Drops the records unused for longest until one more fits.
void make_room(Json& store) {
  auto& records = store.mutable_members();
  while (records.size() >= max_tracked_files) {
    records.erase(
        std::ranges::min_element(records, {}, [](const auto& record) { return record.second["seq"].as_double(); }));
  }
}

}  // namespace

Json fingerprint(const Path& path) {
  const FileStamp stamp = file_stamp(path).value_or(FileStamp{});
  return Json::array({stamp.size, stamp.mtime_ns});
}

std::vector<LineRange> merge_ranges(std::vector<LineRange> ranges) {
  std::ranges::sort(ranges);
  std::vector<LineRange> merged;
  for (const LineRange range : ranges) {
    if (!merged.empty() && range.first - 1 <= merged.back().last) {
      merged.back().last = std::max(merged.back().last, range.last);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

bool covered(const std::vector<LineRange>& ranges, LineRange wanted) {
  return std::ranges::any_of(ranges,
                             [&](LineRange held) { return held.first <= wanted.first && wanted.last <= held.last; });
}

Json ranges_to_json(const std::vector<LineRange>& ranges) {
  Json stored = Json::array();
  for (const LineRange range : ranges) stored.push_back(Json::array({range.first, range.last}));
  return stored;
}

std::vector<LineRange> ranges_from_json(const Json& stored) {
  std::vector<LineRange> ranges;
  for (const Json& pair : stored.items()) ranges.push_back(range_from_json(pair));
  return ranges;
}

std::set<int64_t> live_pages(const Json& state, const std::string& path) {
  const Json& record = state[pager_key][path];
  std::set<int64_t> pages{record["page"].as_int()};
  for (const Json& pin : record["pins"].items()) pages.insert(pin.as_int());
  std::erase_if(pages, [](int64_t page) { return page <= 0; });
  return pages;
}

std::string stub_for(const Json& state, const std::string& path, int64_t page) {
  return state[pager_key][path]["stubs"][std::to_string(page)].str();
}

std::vector<LineRange> visible_ranges(const Json& state, const std::string& path) {
  const Json& read_at = state["_visible_reads_fp"][path];
  if (read_at.truthy() && read_at != fingerprint(path)) return {};
  return ranges_from_json(state["_visible_reads"][path]);
}

void mark_edited(Json& state, const std::string& path) {
  if (state[pager_key].has(path)) state.slot(pager_key).slot(path).set("edited", true);
}

bool is_edited(const Json& state, const std::string& path) { return state[pager_key][path]["edited"].truthy(); }

Strings stale_files(const Json& state) {
  Strings paths = state[pager_key].keys();
  std::erase_if(paths, [&](const std::string& path) { return !is_edited(state, path); });
  std::ranges::sort(paths);
  return paths;
}

int64_t note_window(Json& state, const std::string& path, LineRange window) {
  Json& store = state.slot(walk_key);
  const Json previous = store.take(path);
  const int64_t resumed_after = window.first - 1;
  const bool resumes = previous.has("last_window") &&
                       std::abs(range_from_json(previous["last_window"]).last - resumed_after) <= walk_tolerance_lines;
  const int64_t streak = resumes ? previous["walk_streak"].as_int() + 1 : 0;
  store.set(path, Json::object({{"last_window", Json::array({window.first, window.last})}, {"walk_streak", streak}}));
  auto& records = store.mutable_members();
  while (records.size() > max_tracked_files) records.erase(records.begin());
  return streak;
}

std::string walk_notice(const std::string& path, int64_t first_line, int64_t streak, int64_t published_page_chars) {
  if (streak < walk_notice_after) return {};
  const auto pages = build_page_table(path, page_chars_for(published_page_chars));
  if (pages.empty()) return {};
  const int64_t page = page_of_line(pages, first_line);
  const LineRange lines = pages[static_cast<size_t>(page - 1)];
  return fmt::format(
      "these are hand-rolled pages: {} windows in a row have resumed where the last one ended. read(path, page={}) "
      "covers lines {}-{} in one call ({} pages total), and turning a page frees the previous one from your context",
      streak + 1, page, lines.first, lines.last, pages.size());
}

PagedFile PagedFile::open(Json& state, const std::string& path, int64_t published_page_chars) {
  Json& store = state.slot(pager_key);
  const Json current = fingerprint(path);
  if (store[path]["fp"] != current) {
    const bool repaged = store.erase(path);
    const int64_t page_chars = page_chars_for(published_page_chars);
    make_room(store);
    Json& record = store.slot(path);
    record.set("fp", current).set("page_chars", page_chars);
    record.set("pages", ranges_to_json(build_page_table(path, page_chars)));
    record.set("page", 0).set("pins", Json::array()).set("reads", Json::object()).set("stubs", Json::object());
    record.set("repaged", repaged);
  }
  store.slot(path).set("seq", unix_time());
  return {state, path};
}

Json& PagedFile::record() const { return state_.slot(pager_key).slot(path_); }

int64_t PagedFile::page_count() const { return std::ssize(record()["pages"].items()); }
int64_t PagedFile::page_chars() const { return record()["page_chars"].as_int(); }
LineRange PagedFile::lines_of(int64_t page) const { return range_from_json(record()["pages"][page - 1]); }
int64_t PagedFile::cursor() const { return record()["page"].as_int(); }
bool PagedFile::repaged() const { return record()["repaged"].truthy(); }

int64_t PagedFile::resolve_page(const Json& requested) const {
  const int64_t last = std::max<int64_t>(1, page_count());
  const std::string word = to_lower(trim_view(requested.str()));
  int64_t page = requested.as_int(cursor());
  if (is_one_of(word, {"next", "+1", "forward"})) page = cursor() + 1;
  if (is_one_of(word, {"prev", "previous", "-1", "back"})) page = cursor() - 1;
  if (is_one_of(word, {"first", "start"})) page = 1;
  if (is_one_of(word, {"last", "end"})) page = last;
  if (is_digits(word)) page = parse_int(word).value_or(last);
  return std::clamp<int64_t>(page, 1, last);
}

int64_t PagedFile::note_page_delivered(int64_t page) {
  const std::string key = std::to_string(page);
  const int64_t deliveries = record()["reads"][key].as_int() + 1;
  record().slot("reads").set(key, deliveries);
  record().set("page", page).erase("repaged");
  if (!record()["stubs"].has(key)) store_stub(page, {});
  return deliveries;
}

bool PagedFile::attach_note(int64_t page, std::string_view note) {
  if (is_blank(note) || page < 1 || page > page_count()) return false;
  store_stub(page, note);
  return true;
}

std::optional<int64_t> PagedFile::set_pin(int64_t page, bool pinned) {
  Json::Array& pins = record().slot("pins").mutable_items();
  std::erase(pins, Json(page));
  if (pinned) pins.emplace_back(page);
  if (pins.size() <= max_pins) return std::nullopt;
  const int64_t oldest = pins.front().as_int();
  pins.erase(pins.begin());
  return oldest;
}

void PagedFile::store_stub(int64_t page, std::string_view note) {
  std::string stub = render_stub(path_, page, page_count(), lines_of(page), note);
  record().slot("stubs").set(std::to_string(page), std::move(stub));
}

}  // namespace qorvane::tools
