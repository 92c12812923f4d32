/*
 * Builds reranking examples by replaying the logged searches and selections in time order. The
 * latest search of each run is remembered, and every selection in that run is held against it. A
 * selection becomes an example if the search listed the file along with others and the file was
 * opened soon enough; the remaining selections are just counted.
 */
#include <algorithm>
#include <map>
#include <optional>

#include "base/lists.hpp"
#include "base/sort.hpp"
#include "memory/signals/signal_datasets.hpp"
#include "memory/signals/tool_signals.hpp"

namespace qorvane::memory {
namespace {

namespace dataset = foundation::dataset;

/// A file opened later than this after a search was probably not chosen from it.
constexpr int64_t max_gap_steps = 6;

std::optional<Json> example_of(const Json& search, const Json& selection) {
  Strings negatives = search["candidates"].strings();
  // Erasing the chosen file turns the candidates into the negatives and shows at the same time
  // whether it was listed. With candidates a.py, b.py and c.py, opening b.py leaves a.py and c.py.
  const bool listed = std::erase(negatives, selection["path"].str()) > 0;
  // The limit is inclusive: after a search in loop 4, a file opened in loop 10 still counts and
  // one opened in loop 11 does not.
  if (!listed || negatives.empty() || selection["loop"].as_int() > search["loop"].as_int() + max_gap_steps) {
    return std::nullopt;
  }
  keep_first(negatives, rag_signals::max_candidates);
  return Json::object({{"query", search["query"].str()},
                       {"positive", selection["path"]},
                       {"negatives", negatives},
                       {"tool", search["tool"].str()}});
}

Json build_dataset(const dataset::Request& request) {
  dataset::Logs logs = dataset::read_logs(request.roots, rag_signals::log_filename);
  // Pairing depends on this order, since a selection placed ahead of its search would be held
  // against an older one. Records with equal times keep the order in which they were read.
  stable_sort_by(logs.records, [](const Json& record) { return record["ts"].as_double(); });

  std::map<std::string, Json> latest_search;
  Json::Array examples;
  size_t searches = 0;
  size_t selects = 0;
  for (const Json& record : logs.records) {
    // Creates an empty record for a run seen for the first time, which a selection without any
    // search before it is then tested against.
    Json& search = latest_search[record["run_id"].str()];
    if (record["kind"] == "search") {
      ++searches;
      search = record;
    } else if (record["kind"] == "select") {
      ++selects;
      // The search is not used up by a match, so two files opened after it can give two examples,
      // each with the other file among its negatives.
      if (auto example = example_of(search, record)) examples.push_back(std::move(*example));
    }
  }

  const auto [train, val] = dataset::Shuffler().split(examples, request.val_frac);
  return Json::object({{"files_scanned", logs.files},
                       {"rows_read", logs.lines},
                       {"malformed", logs.malformed},
                       {"searches", searches},
                       {"selects", selects},
                       {"matched_pairs", examples.size()},
                       {"train", train.size()},
                       {"val", val.size()},
                       {"train_path", dataset::write_rows(request, "rerank_train.jsonl", train)},
                       {"val_path", dataset::write_rows(request, "rerank_val.jsonl", val)}});
}

Strings summary(const Json& report) {
  return dataset::summarize("retrieval-rerank", report,
                            {{"rows read", "{rows_read}  (bad {malformed})"},
                             {"events", "search {searches} · select {selects} · matched {matched_pairs}"}});
}

}  // namespace

dataset::Builder rerank_dataset() {
  return {.name = "rerank",
          .description =
              "Build the retrieval-rerank training set (query → positive + negatives) from captured "
              ".qorvane/rag_signals.jsonl files.",
          .default_out = "./rerank_dataset",
          .build = build_dataset,
          .summary = summary};
}

}  // namespace qorvane::memory
