/*
 * Builds the training and validation files for the tool precheck from captured samples. Unusable
 * samples are dropped and counted first, then each class is deduplicated and split by itself, so
 * that a rare class is not left to the luck of one overall split. The parts are joined, shuffled
 * and written, and the resulting report supplies the figures for the summary.
 */
#include <algorithm>
#include <set>

#include "memory/signals/signal_datasets.hpp"
#include "memory/signals/tool_signals.hpp"

namespace qorvane::memory {
namespace {

namespace dataset = foundation::dataset;

/// The samples of one class, each text once.
Json::Array rows_of_class(const Json::Array& samples, size_t label_id) {
  Json::Array rows;
  std::set<std::string_view> texts;
  for (const Json& sample : samples) {
    // The label is tested first, so a text enters the set only for its own class. A text logged
    // once as "ok" and once as "timeout" therefore gives a row in both classes. The set holds
    // views, so the samples must stay alive and unchanged while it is in use.
    if (sample["label"].str() != precheck::labels[label_id] || !texts.insert(sample["text"].str()).second) continue;
    rows.push_back(Json::object({{"text", sample["text"]},
                                 {"feats", sample["feats"].is_object() ? sample["feats"] : Json::object()},
                                 {"label", sample["label"]},
                                 {"label_id", label_id},
                                 {"tool", sample["tool"].str()}}));
  }
  return rows;
}

Json build_dataset(const dataset::Request& request) {
  dataset::Logs logs = dataset::read_logs(request.roots, precheck::log_filename);
  // Adds the samples with an unknown label or an empty text to the lines that the reader already
  // counted as malformed. They must go before the duplicates are computed, or they would be
  // counted there as well.
  logs.malformed += std::erase_if(logs.records, [](const Json& sample) {
    return !has_item(precheck::labels, sample["label"].str()) || sample["text"].str().empty();
  });

  dataset::Shuffler shuffler;
  dataset::Split all;
  Json distribution = Json::object();
  for (size_t label_id = 0; label_id < precheck::labels.size(); ++label_id) {
    auto [train, val] = shuffler.split(rows_of_class(logs.records, label_id), request.val_frac);
    distribution.set(precheck::labels[label_id], train.size() + val.size());
    std::ranges::move(train, std::back_inserter(all.train));
    std::ranges::move(val, std::back_inserter(all.val));
  }
  // The loop appended class after class, so without this both sets would be ordered by label.
  shuffler.shuffle(all.train);
  shuffler.shuffle(all.val);

  // Every record left has a known label and a text, so whatever did not become a row was a repeat:
  // 10 records with 7 unique rows mean 3 duplicates.
  const size_t unique = all.train.size() + all.val.size();
  return Json::object({{"files_scanned", logs.files},
                       {"rows_read", logs.lines},
                       {"duplicates", logs.records.size() - unique},
                       {"malformed", logs.malformed},
                       {"unique", unique},
                       {"train", all.train.size()},
                       {"val", all.val.size()},
                       {"class_distribution", distribution},
                       {"train_path", dataset::write_rows(request, "precheck_train.jsonl", all.train)},
                       {"val_path", dataset::write_rows(request, "precheck_val.jsonl", all.val)}});
}

Strings summary(const Json& report) {
  return dataset::summarize("tool-precheck", report,
                            {{"rows read", "{rows_read}  (dup {duplicates}, bad {malformed})"}, {"unique", "{unique}"}},
                            dataset::histogram("class distribution", report["class_distribution"], 14));
}

}  // namespace

dataset::Builder precheck_dataset() {
  return {.name = "precheck",
          .description = "Build the tool-precheck training set from captured .qorvane/precheck_samples.jsonl files.",
          .default_out = "./precheck_dataset",
          .build = build_dataset,
          .summary = summary};
}

}  // namespace qorvane::memory
