#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/files.hpp"
#include "script/value.hpp"

namespace qorvane::extensions {

/// One executable file under `.qorvane/` in whichever project is current. It runs only while its bytes
/// are trusted, and runs again once it, the project or the user's approvals have changed.
class ProjectScript {
 public:
  struct Options {
    std::string file_name;
    std::string function;  ///< the name of the handler that it defines
    /// Told once for each version of a file and each reason.
    std::function<void(const Path& file, const std::string& reason)> on_refused;
    std::function<void(const Path& file, const std::exception& error)> on_failed;
  };
  explicit ProjectScript(Options options) : options_(std::move(options)) {}

  /// No value when the file is missing, refused or broken, or defines none. Also none for the shipped
  /// template unless `template_answers`, so that an untouched project never starts the interpreter.
  std::optional<script::Value> handler(bool template_answers);

 private:
  struct Version {
    Path file;
    FileStamp stamp;
    uint64_t trust_generation = 0;
    bool operator==(const Version&) const = default;
  };

  void judge(const Version& version);

  const Options options_;
  std::recursive_mutex mutex_;
  Version version_;
  std::optional<std::string> pending_source_;  ///< approved, and not run yet
  std::optional<script::Value> handler_;
  std::set<std::string> refusals_;
};

}  // namespace qorvane::extensions
