#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/files.hpp"
#include "safety/private_files.hpp"

/// File access under the private-file rules.
namespace qorvane::memory {

/// The rules as they stand now, for judging many reads. Rules that cannot be read allow nothing.
class ReadAccess {
 public:
  ReadAccess();
  bool allows(const Path& path) const;
  /// Whether the path may be named at all, as in a listing.
  bool shows(const Path& path) const;
  /// For a path that is absolute and free of links. Touches no file.
  bool allows_real(std::string_view path) const;
  /// Whether every judgement made under one holds under the other.
  bool same_rules(const ReadAccess& other) const;

 private:
  std::optional<safety::private_files::Snapshot> rules_;
};

inline bool may_read(const Path& path) { return ReadAccess().allows(path); }
/// No value for a file that is private, unreadable or not UTF-8.
std::optional<std::string> read_guarded(const Path& path);
/// As above, judged by rules taken once for many reads.
std::optional<std::string> read_guarded(const Path& path, const ReadAccess& access);
/// Throws PrivateFileError unless the file may be written, and read when it exists.
void check_rewrite(const Path& path);
/// Replaces the file whole, creating its directory. Throws PrivateFileError and OsError.
void write_guarded(const Path& path, std::string_view text);

/// Runs a change and answers what it throws as a refusal.
template <class Change>
Outcome attempt(Change&& change) {
  try {
    return change();
  } catch (const std::exception& error) {
    return Outcome::failure(error.what());
  }
}

}  // namespace qorvane::memory
