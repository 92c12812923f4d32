#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "memory/memories/record.hpp"

/// Facts that outlast a conversation. Only the user's own and the current project's can be seen or
/// changed. Ordinary failure is a returned value.
namespace qorvane::memory {

struct StoreSnapshot {
  std::string version;  ///< differs whenever the entries could
  /// By file name, without the superseded, and without times of use.
  std::vector<MemoryEntry> entries;
};
/// Costs one directory scan while nothing changes.
std::shared_ptr<const StoreSnapshot> visible_memories();
/// With times of use. An empty `type` is every type.
std::vector<MemoryEntry> list_memories(std::string_view type = {});
/// Superseded and archived memories are found too.
std::optional<MemoryRecord> read_memory(std::string_view name);

struct MemoryHit {
  MemoryEntry entry;
  double score = 0;
};
/// Best first: ten points for each word of the query that occurs, plus the importance.
/// A query without words finds everything. `limit` is held within 1 to 50.
std::vector<MemoryHit> search_memories(std::string_view query, std::string_view type = {}, int64_t limit = 10);

struct MemoryDraft {
  std::string name;
  std::string type;
  std::string description;
  std::string body;
  bool overwrite = true;
  std::optional<Scope> scope;  ///< none: the default of the type
  double importance = default_importance;
  /// Citing sources vouches for the claim anew. Without any, the old evidence and status stay.
  Evidence evidence;
};
/// The message of a success is the file's path.
Outcome write_memory(const MemoryDraft& draft);
Outcome delete_memory(std::string_view name);

}  // namespace qorvane::memory
