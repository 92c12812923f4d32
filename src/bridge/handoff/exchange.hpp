#pragma once

#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "bridge/storage/shared_storage.hpp"

/// The three roads by which an envelope reaches the next worker: the repository, the account's shared storage, and
/// one pasted line. Every road merges an incoming copy into the local one, never over it.
namespace qorvane::bridge::handoff {

inline constexpr std::string_view token_prefix = "qorvane-handoff";
inline constexpr size_t max_token_chars = 1'000'000;
inline constexpr size_t max_decompressed_bytes = 4'194'304;

/// Makes `.qorvane/handoff/` committable when `.gitignore` ignores the project folder. Best effort.
bool ensure_gitignore_exception(const Path& cwd);

std::string remote_path(const Json& envelope);

struct SyncResult {
  std::string remote;
  size_t gained = 0;
  bool existed = false;
};
SyncResult sync(std::string_view id, const storage::SharedStorage& client, const Path& cwd);
Json fetch(const std::string& path, const storage::SharedStorage& client, const Path& cwd);
Strings list_remote(const storage::SharedStorage& client, const std::string& key, const Path& cwd);

std::string export_token(const Json& envelope);
bool looks_like_token(std::string_view text);
Json decode_token(std::string_view text);
/// Merges into a local copy of the same id when there is one. Returns the envelope as written.
Json import_envelope(const Json& envelope, const Path& cwd);
/// Whether the envelope was written against another repository than the one at `cwd`.
bool foreign_repo(const Json& envelope, const Path& cwd);

}  // namespace qorvane::bridge::handoff
