#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "context/snapshot/errors.hpp"

/// The files of a snapshot store: owner-only, never reached through a link, verified when read.
///   blobs/<hash of the content>.json      sessions/<hash of the session id>/<hash of the conversation id>.json
namespace qorvane::context::snapshot {

/// Manifests of version 1 hold a call's other values inline; version 2 keeps those beside it too.
inline constexpr int64_t schema_version = 2;
inline constexpr int64_t inline_values_version = 1;

/// The members of a stored call that refer to its system prompt, its messages and its tool schemas.
inline constexpr std::string_view blob_fields[] = {"system_prompt_blob", "messages_blob", "tool_schemas_blob"};

/// A call's other values, each either inline under its own name or, when it is not null, kept as a
/// blob under the second name. Most of them are the same in every step of a turn, and a manifest
/// that carried them would grow by tens of kilobytes a step, all of it rewritten by every step.
struct DetachedField {
  std::string_view name;
  std::string_view blob;
};
inline constexpr DetachedField detached_fields[] = {{"metadata", "metadata_blob"},
                                                    {"system_sections", "system_sections_blob"},
                                                    {"gateway_context_receipt", "gateway_context_receipt_blob"}};

inline Path blobs_dir(const Path& root) { return root / "blobs"; }
inline Path blob_path(const Path& root, const std::string& hash) { return blobs_dir(root) / (hash + ".json"); }
inline Path sessions_dir(const Path& root) { return root / "sessions"; }
Path session_dir(const Path& root, std::string_view session_id);
Path manifest_path(const Path& root, std::string_view session_id, std::string_view conversation_id);

/// Refuses numbers that JSON cannot hold.
void require_serializable(const Json& value);
/// Equal values give equal bytes.
std::string canonical_json(const Json& value);

void ensure_dir(const Path& directory);
struct RecordWrite {
  bool sync = true;  ///< off only for what can be made again
};
void write_record(const Path& path, std::string_view bytes, RecordWrite options = {});

/// Records that reach the disk together: each is written beside its target as it is added, and renamed into
/// place only once all of them are on the disk, in the order added, so that a manifest added after its blobs
/// is never found without them. A directory is synced once after the last of its renames. Whatever is not in
/// place when the batch goes is removed.
class RecordBatch {
 public:
  RecordBatch() = default;
  RecordBatch(const RecordBatch&) = delete;
  RecordBatch& operator=(const RecordBatch&) = delete;
  ~RecordBatch();

  void add(const Path& path, std::string_view bytes);
  bool holds(const Path& path) const;
  void commit();

 private:
  struct Pending {
    Path path;
    Path temporary;
    Fd file;
  };
  std::vector<Pending> pending_;
};

/// A reference that fails this must never become part of a path.
bool is_blob_hash(std::string_view text);
/// Stores the bytes unless they are there already, and returns their hash: `known_hash` when the caller
/// has it already. `created` tells which it was. With a batch, a new blob is placed when the batch commits.
std::string put_blob(const Path& root, std::string_view bytes, std::optional<std::string> known_hash = {},
                     bool* created = nullptr, RecordBatch* batch = nullptr);
Json load_blob(const Path& root, const Json& reference);
/// The hashes of the blobs that a manifest's call refers to; there may be some that are not hashes.
Strings blob_references(const Json& call);

/// The manifests in a session's folder, in name order; none when it is missing.
std::vector<Path> manifest_files(const Path& folder);
/// An id that is given must be the manifest's.
Json read_manifest(const Path& path, std::optional<std::string_view> session_id = {},
                   std::optional<std::string_view> conversation_id = {});

}  // namespace qorvane::context::snapshot
