#pragma once

#include <optional>
#include <string>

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
  /// Whether the file reaches the disk before the save returns. Off only for a record that is written again within
  /// seconds and names a running process, which a crash ends too: readers still find the old or the new content.
  bool sync = true;
  /// Whether a file that cannot be understood is first set aside (`keep_damaged`). Off only for a record that this
  /// process alone writes, again and again.
  bool keep_damaged = true;
};
/// Creates the directory and replaces the file, so that a reader, or a crash, finds the old or the
/// new content; a damaged file is first set aside (`keep_damaged`). Throws OsError and AccountSelectionError.
void save_json_atomic(const Path& path, const Json& data, const SaveOptions& options = {});

struct SetAside {
  std::string suffix;  ///< after `.corrupt-`; by default the whole seconds of the Unix time
  bool quiet = false;  ///< for a store that tells the user in its own words
};
/// Moves a store that cannot be understood out of the way of the next save, to `<name>.corrupt-<suffix>` beside it,
/// owner-only, and tells the user once, in a yellow line, which file it was and where the copy went. Never throws:
/// no value when the move failed.
std::optional<Path> set_aside(const Path& path, const SetAside& options = {});

/// Called before a store replaces its file. A file that is there but cannot be understood as a document like
/// `replacement` (empty, not UTF-8, not JSON, or an object where a list is written or the other way round) is set
/// aside. Throws OsError when the file is there but cannot be read or moved, so that what it holds is not replaced
/// unseen.
void keep_damaged(const Path& path, const Json& replacement);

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
