/*
 * Turns the logged redaction samples into a training and a validation file, with a report on both.
 * `build_dataset` reads the logs, drops malformed records, keeps the first record of each text,
 * splits the rows and writes them. `summary` then formats the report for display.
 */
#include "safety/redact_dataset.hpp"

#include "safety/redactor.hpp"

namespace qorvane::safety {
namespace {

namespace dataset = foundation::dataset;

Json type_counts(const Json::Array& rows) {
  Json counts = Json::object();
  // Types without a finding are reported as 0. A span of an unknown type finds no entry below and
  // is left out.
  for (const auto name : finding_type_names) counts.set(name, 0);
  for (const Json& row : rows) {
    for (const Json& span : row["spans"].items()) {
      if (Json* count = counts.find(span["type"].str())) *count = count->as_int() + 1;
    }
  }
  return counts;
}

Json build_dataset(const dataset::Request& request) {
  dataset::Logs logs = dataset::read_logs(request.roots, samples_filename);
  // Must come before the duplicates are counted: with 8 records left and 5 distinct texts, 3 are
  // duplicates and none of them is malformed.
  logs.malformed += std::erase_if(
      logs.records, [](const Json& record) { return record["text"].str().empty() || !record["spans"].is_array(); });
  Json::Array rows;
  // Holds views into `logs.records`, which must therefore stay unchanged while this set is in use.
  std::unordered_set<std::string_view> texts;
  for (const Json& record : logs.records) {
    if (texts.insert(record["text"].str()).second)
      rows.push_back(Json::object({{"text", record["text"]}, {"spans", record["spans"]}}));
  }

  const auto [train, val] = dataset::Shuffler().split(rows, request.val_frac);
  return Json::object({{"files_scanned", logs.files},
                       {"rows_read", logs.lines},
                       {"duplicates", logs.records.size() - rows.size()},
                       {"malformed", logs.malformed},
                       {"unique", rows.size()},
                       {"train", train.size()},
                       {"val", val.size()},
                       {"type_counts", type_counts(rows)},
                       {"train_path", dataset::write_rows(request, "redact_train.jsonl", train)},
                       {"val_path", dataset::write_rows(request, "redact_val.jsonl", val)}});
}

Strings summary(const Json& report) {
  // The names in braces are members of the report, so renaming one in `build_dataset` means
  // renaming it here.
  return dataset::summarize("secret/PII redaction", report,
                            {{"rows read", "{rows_read}  (dup {duplicates}, bad {malformed})"}, {"unique", "{unique}"}},
                            dataset::histogram("span type counts", report["type_counts"], 12));
}

}  // namespace

dataset::Builder redact_dataset() {
  return {.name = "redact",
          .description =
              "Build the secret/PII redaction (NER) training set from captured .qorvane/redact_samples.jsonl files.",
          .default_out = "./redact_dataset",
          .build = build_dataset,
          .summary = summary};
}

}  // namespace qorvane::safety
