/*
 * Keeps a count, a last time and a kind of use per memory name in one JSON file beside the
 * memories, apart from the memories' own files.
 */
#include "memory/memories/usage.hpp"

#include <mutex>

#include "base/clock.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/json_store.hpp"
#include "memory/guarded_files.hpp"
#include "memory/memories/directory.hpp"

namespace qorvane::memory {
namespace {

Path usage_path() { return memory_dir() / ".usage.json"; }

}  // namespace

void touch(const Strings& names, UseKind kind) {
  if (names.empty()) return;
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  // Declared outside the callback so that the file lock lasts until the function returns, over the
  // whole load, change and write. If locking fails, the use is counted anyway, with just the mutex
  // held.
  ScopeExit file_lock;
  best_effort("lock the memory usage", [&] { file_lock = foundation::guard(memory_dir() / ".usage.lock"); });
  best_effort("count memory usage", [&] {
    Json usage = foundation::load_json(usage_path());
    for (const std::string& name : names) {
      Json& row = usage.slot(name);
      row.set("uses", row["uses"].as_int() + 1).set("last_used", unix_time());
      row.set("kind", kind == UseKind::read ? "read" : "recall");
    }
    // Has to precede the write, which replaces the file it looks at.
    foundation::keep_damaged(usage_path(), usage);
    write_guarded(usage_path(), usage.compact());
  });
}

// Reads without taking the lock. A negative count is shown as 0.
void add_usage(std::vector<MemoryEntry>& entries) {
  const Json usage = foundation::load_json(usage_path());
  for (MemoryEntry& entry : entries) {
    const Json& row = usage[entry.name];
    entry.uses = std::max<int64_t>(row["uses"].as_int(), 0);
    entry.last_used = row["last_used"].as_double();
  }
}

}  // namespace qorvane::memory
