#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "gateway/seams.hpp"

/// The account's own copy of its model exchanges, in one SQLite database. Nothing in it is uploaded,
/// and only the first exchange creates it.
namespace qorvane::memory::training_store {

inline constexpr int64_t default_max_bytes = int64_t{2} << 30;

Path db_path();

/// Queues the exchange for the writer thread. It never blocks or throws: losing a sample is better than
/// slowing a call. False when it is not worth keeping, or was lost.
bool record(const gateway::TrainingSink& sink, const gateway::ChatResult& result, const std::string& cwd);
/// Waits until the queue has been written.
void flush(Seconds timeout = 5s);

struct Stats {
  int64_t rows = 0;
  std::vector<std::pair<std::string, int64_t>> by_kind;  ///< most numerous first
  int64_t bytes = 0;
  std::optional<double> oldest;
  std::optional<double> newest;
  int64_t trajectories = 0;
  int64_t dropped = 0;  ///< by this process, because the queue was full
  std::string error;    ///< the latest failure
};

// These throw DatabaseError or OsError.

Stats stats();
/// Deletes the oldest samples until the store fits, and returns their number.
int64_t prune(int64_t max_bytes = default_max_bytes);
/// Deletes every sample, from the disk too, and returns their number.
int64_t purge();
/// Writes one chat transcript a line, oldest first, to an owner-only file. Returns their number.
int64_t export_jsonl(const Path& target);

}  // namespace qorvane::memory::training_store
