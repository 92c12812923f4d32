/*
 * Turns the saved files of one place into conversations that can be resumed. The full listing
 * finds recent files, parses them on several threads, keeps one record per id and then folds equal
 * records of a session. Loading by id goes to the session's autosave first and to its checkpoints
 * after that, and a selector that is no id falls back to the listing. The summary reads the
 * headers of a few files instead. Each path passes its records through is_offered.
 */
#include "sessions/catalog.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/lists.hpp"
#include "base/sort.hpp"
#include "base/thread.hpp"
#include "sessions/lifecycle.hpp"
#include "sessions/record_file.hpp"

namespace qorvane::sessions {
namespace {

constexpr size_t probed_files = 6;
constexpr size_t parsing_threads = 4;

bool is_offered(const SavedSession& saved, const Place& place) {
  // File names carry only a hash of the directory, so the record's own cwd and agent must match as
  // well. The deleted list is consulted last, for records that passed the other tests.
  const Place own = saved.place();
  return own.cwd == place.cwd && own.agent_id == place.agent_id && saved.is_owned() &&
         Seconds(unix_time() - saved.timestamp()) <= max_saved_age && !is_deleted(place.cwd, saved.identity());
}

std::optional<SavedSession> read_offered_file(const Path& file, const Place& place) {
  auto record = read_record(file);
  if (!record) return std::nullopt;
  SavedSession saved(std::move(*record));
  return is_offered(saved, place) ? std::optional(saved) : std::nullopt;
}

FoundFiles recent_files(const Place& place) {
  FoundFiles files = find_saved_files(place);
  std::erase_if(files, [](const FoundFile& file) { return file.age() > max_file_age; });
  return files;
}

/// One record for each id. A record can lie in several files; the checkpoint's own stands for it.
std::vector<SavedSession> read_offered(const Place& place) {
  FoundFiles files = recent_files(place);
  const Path newest = newest_checkpoint_file(place);
  // The rank decides which file wins when several hold one id, as the loop below keeps the first.
  // A checkpoint's own file has rank 0 and the copy of the newest checkpoint 3, so the copy counts
  // only when the own file is gone or unreadable. Within a rank the files stay newest first.
  stable_sort_by(files, [&](const FoundFile& file) {
    if (file.path == newest) return 3;
    const std::string name = file.path.filename();
    return contains(name, "_resume_") ? 0 : contains(name, "_session_") ? 1 : 2;
  });
  std::vector<std::optional<Json>> records(files.size());
  // Each task writes only its own slot, so the results need no lock and keep the order of the
  // files.
  parallel_for("session-list", files.size(), parsing_threads,
               [&](size_t i) { records[i] = read_record(files[i].path); });

  std::vector<SavedSession> offered;
  std::set<std::string> seen;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!records[i]) continue;
    SavedSession saved(std::move(*records[i]), files[i].path);
    // The id is claimed only after the record is accepted, so a refused one does not hide a good
    // one. A record without an id goes by its file's stem.
    if (is_offered(saved, place) && seen.insert(saved["id"].str_or(files[i].path.stem().native())).second) {
      offered.push_back(std::move(saved));
    }
  }
  return offered;
}

bool same_content(const SavedSession& a, const SavedSession& b) {
  static constexpr std::array keys{"title", "turn_count", "fork_lineage", "tasks", "chat_history", "state"};
  // Two falsy values count as equal, so a missing title matches an empty one.
  return std::ranges::all_of(
      keys, [&](const char* key) { return a[key] == b[key] || (!a[key].truthy() && !b[key].truthy()); });
}

void sort_newest_first(std::vector<SavedSession>& list) {
  stable_sort_by(list, &SavedSession::timestamp, std::greater());
}

/// Of a session's equal records a checkpoint is kept, else the newest.
std::vector<SavedSession> without_duplicates(std::vector<SavedSession> list) {
  sort_newest_first(list);
  std::vector<SavedSession> kept;
  std::map<std::string, std::vector<size_t>> kept_of_session;
  for (SavedSession& saved : list) {
    // Positions are stored and not pointers, since the vector may move its elements as it grows.
    std::vector<size_t>& siblings = kept_of_session[saved["session_id"].str()];
    const auto equal = std::ranges::find_if(siblings, [&](size_t i) { return same_content(kept[i], saved); });
    if (equal == siblings.end()) {
      siblings.push_back(kept.size());
      kept.push_back(std::move(saved));
    } else if (saved.is_checkpoint() && !kept[*equal].is_checkpoint()) {
      // The checkpoint takes the place of a newer record. If an autosave of time 200 gives way to
      // a checkpoint of 100, a record of 150 behind it must now come first, hence the second sort.
      kept[*equal] = std::move(saved);
    }
  }
  sort_newest_first(kept);
  return kept;
}

/// Enough of the record to summarise it; none for one without messages.
std::optional<SavedSession> read_for_summary(const Path& file) {
  auto record = read_session_header(file);
  if (record && !(*record)["turn_count"].is_int()) record = read_record(file);
  if (!record) return std::nullopt;
  // The header can end before the messages. An integer turn count without a history is therefore
  // accepted, while a history that was read and is empty is not.
  const bool cut_off = !record->has("chat_history") && (*record)["turn_count"].is_int();
  if (!cut_off && (*record)["chat_history"].empty()) return std::nullopt;
  return SavedSession(std::move(*record));
}

}  // namespace

std::vector<SavedSession> list_resume_states(const Place& place) { return without_duplicates(read_offered(place)); }

std::optional<SavedSession> load_resume_state(const Place& place, const std::string& session_id) {
  const Path autosave = session_file(place, FileKind::autosave, session_id);
  std::optional<SavedSession> saved = read_offered_file(autosave, place);
  // A missing autosave ends the search with nothing. One that exists but was refused or has no
  // messages leads on to the checkpoints, newest first.
  if ((saved && !saved->history().empty()) || !path_exists(autosave)) return saved;
  for (const FoundFile& file : find_files(place, FileKind::checkpoint)) {
    // The header is enough to skip other sessions' checkpoints without parsing them whole.
    if (read_session_header(file.path).value_or(Json())["session_id"].str() != session_id) continue;
    if (auto checkpoint = read_offered_file(file.path, place); checkpoint && !checkpoint->history().empty()) {
      return checkpoint;
    }
  }
  return saved;
}

std::optional<SavedSession> find_by_selector(const Place& place, const std::string& selector) {
  if (auto own = selector.empty() ? std::nullopt : load_resume_state(place, selector)) return own;
  const std::vector<SavedSession> list = list_resume_states(place);
  for (const SavedSession& saved : list) {
    // An empty selector matches the first entry, the newest. Digits are tried as the beginning of
    // an id before they count as a position, so "12" prefers a session whose id starts with 12.
    if (saved["session_id"].str_or(saved["state"]["_session_id"].str()).starts_with(selector)) return saved;
  }
  int64_t position = is_digits(selector) ? parse_int(selector).value_or(0) : 0;
  if (is_one_of(to_lower(selector), {"latest", "last"})) position = 1;
  // Positions count from 1, so "1" and "latest" both give list[0]. A number that cannot be parsed
  // became 0 and finds nothing.
  if (position < 1 || position > std::ssize(list)) return std::nullopt;
  return list[static_cast<size_t>(position - 1)];
}

std::optional<ResumeSummary> latest_resume_summary(const Place& place) {
  const FoundFiles files = recent_files(place);
  std::optional<ResumeSummary> latest;
  // A refused file uses up one of the probes too. Timestamps are compared because the order of the
  // files follows their modification times, which can differ.
  for (const FoundFile& file : first_items(files, probed_files)) {
    const auto saved = read_for_summary(file.path);
    if (saved && is_offered(*saved, place) && (!latest || saved->timestamp() > latest->timestamp)) {
      latest = {saved->turn_count(), saved->timestamp()};
    }
  }
  return latest;
}

}  // namespace qorvane::sessions
