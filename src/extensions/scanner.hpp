#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "extensions/package/held_package.hpp"

/// The review of a community package before it is installed. It never runs the package's code.
namespace qorvane::extensions {

inline constexpr size_t max_review_bytes = 512'000;

struct Finding {
  std::string severity;  ///< "low", "medium", "high" or "critical"
  std::string file;
  int64_t line = 1;
  std::string category;
  std::string description;

  Json to_json() const;
};

struct ScanReport {
  std::string risk = "low";
  std::vector<Finding> findings;
  std::string summary = "No suspicious behavior was identified by the scanner.";
  size_t scanned_files = 0;
  size_t scanned_bytes = 0;

  /// {risk, findings, summary, scannedFiles, scannedBytes}: what the manager is given.
  Json to_json() const;
};

struct SourceFile {
  std::string path;  ///< below the package, with "/"
  std::string text;
};
/// The reviewable files (by suffix), in package order. Throws ValueError past the limit, for a file that is
/// not UTF-8, and when there is none.
std::vector<SourceFile> collect_sources(const Path& directory);
/// As above, of a package read into memory, whose bytes are what would be installed.
std::vector<SourceFile> collect_sources(const HeldPackage& package);

/// The syntax-tree and pattern rules alone. Throws as `collect_sources` does, or ScriptError without Python.
ScanReport deterministic_scan(const std::vector<SourceFile>& sources);
ScanReport deterministic_scan(const Path& directory);

/// One model call: (system prompt, message) to the chat result {reply, error}.
using ReviewCall = std::function<Json(const std::string& system_prompt, const std::string& message)>;
/// The deterministic findings, then the model's; the risk is the higher of the two verdicts. Throws
/// ValueError when the model gives no usable answer: no review, no install.
ScanReport ai_scan(const std::vector<SourceFile>& sources, const ReviewCall& invoke, const ScanReport& deterministic);
ScanReport ai_scan(const Path& directory, const ReviewCall& invoke, const ScanReport& deterministic);

/// The system prompt of the review, in full.
std::string review_prompt();

}  // namespace qorvane::extensions
