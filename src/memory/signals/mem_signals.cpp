/*
 * Logs what happens to memories and later turns those logs into training data. While switched on,
 * writes, deletes and searches are each appended as a record of their own kind to one log file.
 * The dataset builder reads such logs from the requested roots and labels each write by whether a
 * delete of the same name followed soon. Searches are passed on without labels. The field names
 * used when logging are read again when building, so both sides must change together.
 */
#include "memory/signals/mem_signals.hpp"

#include <ranges>

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "memory/signals/signal_log.hpp"

namespace qorvane::memory::mem_signals {
namespace {

namespace dataset = foundation::dataset;

constexpr std::string_view filename = "mem_signals.jsonl";
constexpr size_t text_chars = 600;
constexpr size_t max_candidates = 20;
constexpr Seconds short_life = std::chrono::days(1);

bool enabled() {
  // Asked once per process, so a later change of the switch has no effect until a restart.
  static const bool on = signal_log::switched_on("QORVANE_MEM_SIGNALS");
  return on;
}

void log(std::string_view kind, std::initializer_list<Json::Member> members) {
  signal_log::append(filename, signal_log::new_record(kind).merge(Json::object(members)));
}

std::string redacted(std::string_view text) { return signal_log::redacted(text, text_chars); }

Json::Array of_kind(const Json::Array& records, std::string_view kind) {
  Json::Array found;
  std::ranges::copy_if(records, std::back_inserter(found), [&](const Json& record) { return record["kind"] == kind; });
  return found;
}

Json salience_row(const Json& write, bool keep) {
  // Reads the fields that `on_write` logged. A record without an importance gets the default one.
  return Json::object({{"text", write["text"]},
                       {"label", keep ? "keep" : "drop"},
                       {"label_id", keep ? 1 : 0},
                       {"feats", Json::object({{"mem_type", write["mem_type"].str()},
                                               {"is_update", write["is_update"].truthy()},
                                               {"importance", write["importance"].as_double(default_importance)},
                                               {"desc_len", write["desc_len"].as_int()},
                                               {"body_len", write["body_len"].as_int()}})}});
}

// Dropped rows are `rows.size() - kept`. Repeated records appear in none of the numbers, so the
// parts can add up to less than the writes read.
struct Labelled {
  Json::Array rows;
  size_t kept = 0;
  size_t skipped = 0;
};

/// A memory deleted after more than a day was neither clearly worth keeping nor clearly not.
Labelled label_writes(const Json::Array& writes, const Json::Array& deletes) {
  // The times are kept sorted so that the first delete at or after a write can be looked up;
  // earlier deletes belong to a previous life of the name.
  std::map<std::string, std::set<double>> deletions;
  for (const Json& record : deletes) deletions[record["name"].str()].insert(record["ts"].as_double());
  std::set<std::pair<std::string, double>> seen;
  Labelled labelled;
  for (const Json& write : writes) {
    const std::string& text = write["text"].str();
    const double written_at = write["ts"].as_double();
    // The same text at the same time is taken as one event, so a log read twice does not double
    // its rows. Writes without text bypass this test and are counted as skipped below.
    if (!text.empty() && !seen.emplace(text, written_at).second) continue;
    const auto& times = deletions[write["name"].str()];
    const auto deleted_at = times.lower_bound(written_at);
    // For a write at 1000, a delete at 400 is ignored. One at 5000 comes 4000 seconds later and
    // makes it a drop, while one at 100000 comes 99000 seconds later, past the 86400 of a day, and
    // the write is skipped. Without any later delete it is a keep. The time is dereferenced only
    // when there is one.
    const bool keep = deleted_at == times.end();
    if (text.empty() || (!keep && Seconds(*deleted_at - written_at) > short_life)) {
      ++labelled.skipped;
      continue;
    }
    labelled.rows.push_back(salience_row(write, keep));
    if (keep) ++labelled.kept;
  }
  return labelled;
}

Json build_dataset(const dataset::Request& request) {
  const dataset::Logs logs = dataset::read_logs(request.roots, filename);
  const Json::Array writes = of_kind(logs.records, "write");
  const Json::Array deletes = of_kind(logs.records, "delete");
  const Json::Array searches = of_kind(logs.records, "search");
  const Labelled labelled = label_writes(writes, deletes);
  // Only labelled rows are split into training and validation; the searches are written whole to a
  // file of their own.
  const auto [train, val] = dataset::Shuffler().split(labelled.rows, request.val_frac);
  return Json::object({{"files_scanned", logs.files},
                       {"rows_read", logs.lines},
                       {"malformed", logs.malformed},
                       {"writes", writes.size()},
                       {"deletes", deletes.size()},
                       {"searches", searches.size()},
                       {"salience_keep", labelled.kept},
                       {"salience_drop", labelled.rows.size() - labelled.kept},
                       {"salience_skipped", labelled.skipped},
                       {"train", train.size()},
                       {"val", val.size()},
                       {"train_path", dataset::write_rows(request, "salience_train.jsonl", train)},
                       {"val_path", dataset::write_rows(request, "salience_val.jsonl", val)},
                       {"recall_path", dataset::write_rows(request, "recall_events.jsonl", searches)}});
}

Strings summary(const Json& report) {
  // The names in braces are keys of the report, so renaming one in `build_dataset` means renaming
  // it here.
  Strings lines =
      dataset::summarize("memory-salience", report,
                         {{"rows read", "{rows_read}  (bad {malformed})"},
                          {"events", "write {writes} · delete {deletes} · search {searches}"},
                          {"salience", "keep {salience_keep} · drop {salience_drop} · skipped {salience_skipped}"}});
  lines.push_back("→ " + report["recall_path"].str() + "  (raw search events, awaiting relevance labels)");
  return lines;
}

}  // namespace

void on_write(const MemoryDraft& draft, bool is_update) {
  if (!enabled()) return;
  // The name is trimmed as for a delete, because labelling joins the two by name. The lengths
  // count the full texts, whereas `text` holds each one redacted and cut, so they cannot be worked
  // out from it.
  log("write", {{"name", trim(draft.name)},
                {"mem_type", draft.type},
                {"is_update", is_update},
                {"importance", std::clamp(draft.importance, 0.0, 1.0)},
                {"desc_len", char_count(draft.description)},
                {"body_len", char_count(draft.body)},
                {"text", redacted(draft.description) + " | " + redacted(draft.body)}});
}

void on_delete(std::string_view name) {
  if (enabled()) log("delete", {{"name", name}});
}

void on_search(std::string_view query, const std::vector<MemoryHit>& hits) {
  if (!enabled()) return;
  Json candidates = Json::array();
  // Hits arrive best first, so the cap keeps the top 20. `n_candidates` is counted after it: a
  // search with 35 hits logs 20.
  for (const auto& [entry, score] : hits | std::views::take(max_candidates)) {
    candidates.push_back(Json::object(
        {{"name", entry.name}, {"score", score}, {"importance", entry.importance}, {"mem_type", entry.type}}));
  }
  log("search", {{"query", redacted(query)},
                 {"query_len", char_count(query)},
                 {"n_candidates", candidates.size()},
                 {"candidates", candidates}});
}

dataset::Builder salience_dataset() {
  return {.name = "memory",
          .description =
              "Build the memory-salience training set (and recall event log) from captured .qorvane/mem_signals.jsonl "
              "files.",
          .default_out = "./mem_dataset",
          .build = build_dataset,
          .summary = summary};
}

}  // namespace qorvane::memory::mem_signals
