#pragma once

#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

/// What the offline builders of `qorvane-datasets` share: each gathers local logs into a training
/// and a validation set.
namespace qorvane::foundation::dataset {

struct Request {
  std::vector<Path> roots;  ///< files, and directories to search
  Path out_dir;
  double val_frac = 0.1;
};

/// One subcommand.
struct Builder {
  std::string_view name;
  std::string_view description;
  std::string_view default_out;
  /// Writes the files and returns the report. Throws OsError.
  std::function<Json(const Request&)> build;
  /// The lines that present that report.
  std::function<Strings(const Json& report)> summary;
};

struct Logs {
  size_t files = 0;
  size_t lines = 0;      ///< that were not blank
  size_t malformed = 0;  ///< lines that hold no JSON object
  Json::Array records;
};
/// Reads every file of that name under the roots, each once. What cannot be read is skipped.
Logs read_logs(const std::vector<Path>& roots, std::string_view filename);

struct Split {
  Json::Array train;
  Json::Array val;
};
/// Has a fixed seed, so that the same logs give the same sets.
class Shuffler {
 public:
  void shuffle(Json::Array& rows);
  /// Shuffles, and sets aside the first `val_frac` of the rows, rounded down.
  Split split(Json::Array rows, double val_frac);

 private:
  std::mt19937 generator_{1337};
};

/// Replaces a file of the output directory by the rows, one a line, and returns its path.
std::string write_rows(const Request& request, std::string_view filename, const Json::Array& rows);
/// A heading, then one line with a bar for each of an object's counts.
Strings histogram(std::string_view heading, const Json& counts, size_t name_width);

struct Figure {
  std::string_view label;
  std::string_view value;  ///< each `{name}` in it stands for that member of the report
};
/// A builder's summary: the files scanned, its own `figures`, the split, any `details` and the two paths.
Strings summarize(std::string_view title, const Json& report, std::vector<Figure> figures, const Strings& details = {});

}  // namespace qorvane::foundation::dataset
