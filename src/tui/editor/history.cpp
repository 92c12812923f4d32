/*
 * Keeps the accepted lines in memory and searches them for recall, history search and suggestions.
 * A background thread fills the list once; the entries() accessor waits for it, while suggestion()
 * gives nothing until it is done.
 */
#include "tui/editor/history.hpp"

#include "base/json.hpp"
#include "base/thread.hpp"
#include "tui/fit.hpp"

namespace qorvane::tui {
namespace {

Strings load(const Path& file) {
  const std::string content = try_read_bytes(file).value_or("");
  Strings entries;
  for (const std::string_view line : line_views(content)) {
    const Json entry = Json::parse_or_null(line);
    if (!entry.str().empty()) entries.push_back(sanitize(entry.str()));
  }
  return entries;
}

}  // namespace

History::History(Path file, Filter admits) : file_(std::move(file)), admits_(std::move(admits)) {
  if (is_file(file_)) {
    // The thread holds its own share of the list and a copy of the path, so it does not depend on
    // this object staying in place.
    loaded_ = run_in_background("history-load", [entries = entries_, file = file_] { *entries = load(file); });
  } else {
    loaded_.set();
  }
}

Strings& History::entries() const {
  loaded_.wait();
  return *entries_;
}

void History::add(const std::string& line) {
  if (is_blank(line) || !admits(line)) return;
  Strings& all = entries();
  if (!all.empty() && all.back() == line) return;
  all.push_back(line);
  // JSON escapes line feeds, so an entry of several lines still takes one line of the file.
  if (!file_.empty())
    best_effort("append to the input history", [&] { append_bytes(file_, Json(line).dump() + '\n'); });
}

std::optional<size_t> History::before(size_t index, std::string_view part) const {
  const Strings& all = entries();
  // The index itself is left out: before(size()) starts at the newest entry, and before(0) finds
  // nothing.
  while (index-- > 0) {
    if (contains(all[index], part) && admits(all[index])) return index;
  }
  return std::nullopt;
}

std::optional<size_t> History::after(size_t index, std::string_view part) const {
  const Strings& all = entries();
  while (++index < all.size()) {
    if (contains(all[index], part) && admits(all[index])) return index;
  }
  return std::nullopt;
}

std::string History::suggestion(std::string_view text) const {
  if (!loaded_.is_set() || is_blank(text)) return "";
  const auto found = std::find_if(entries_->rbegin(), entries_->rend(),
                                  [&](const std::string& entry) { return entry.starts_with(text) && admits(entry); });
  // For "git st" and a newest match "git status" this gives "atus". A newest match equal to the
  // text gives an empty suggestion.
  return found == entries_->rend() ? "" : first_line(std::string_view(*found).substr(text.size()));
}

}  // namespace qorvane::tui
