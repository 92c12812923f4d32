#pragma once

#include <optional>

#include "base/files.hpp"
#include "base/json.hpp"

/// Small JSON documents that are read with a fallback and replaced whole, and JSON-line logs.
namespace qorvane::foundation {

/// The stored value, of whatever type; `fallback` when the file is missing, unreadable, or not
/// valid UTF-8 JSON.
Json load_json(const Path& path, Json fallback = {});
/// As `load_json`; a file that `ensure_private_file` refuses reads as missing.
Json load_private_json(const Path& path, Json fallback = {});

struct SaveOptions {
  int indent = 2;  ///< 0: one line
  bool ensure_ascii = false;
  std::optional<mode_t> mode;  ///< 0600 for every private store
  bool newline = false;        ///< a final line feed, for files under version control
  /// Skips `assert_account_write`: only for files that name their account themselves.
  bool account_independent = false;
};
/// Creates the directory and replaces the file, so that a reader, or a crash, finds the old or the
/// new content. Throws OsError and AccountSelectionError.
void save_json_atomic(const Path& path, const Json& data, const SaveOptions& options = {});

struct AppendOptions {
  JsonStyle style;
  bool sync = false;  ///< whether the line reaches the disk before returning
  /// A log already larger than this first becomes `<name>.1`, in place of the older one.
  std::optional<int64_t> rotate_above;
};
/// Appends the record as one line, with one write, to an owner-only log; missing directories are
/// created owner-only too. Never throws: false when the record was dropped, as it is for a link or
/// another user's file.
bool append_json_line(const Path& path, const Json& record, const AppendOptions& options = {});

}  // namespace qorvane::foundation
