#include "memory/directory_witness.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace qorvane::memory {
namespace {

/// Twice the coarsest tick of the clock by which the kernel stamps file times: a reading begun that long after the
/// last change would tell a further change apart. Kept short, since every reading until then scans again.
constexpr int64_t settled_ns = 20'000'000;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

DirectoryWitness::DirectoryWitness(const std::vector<Path>& directories) : taken_ns_(now_ns()) {
  for (const Path& directory : directories) {
    const auto state = file_state(directory);
    if (!state) {
      fmt::format_to(std::back_inserter(stamps_), "{} -\n", directory.native());
      continue;
    }
    // The status change time too, which a copy that puts the modification time back cannot set back.
    fmt::format_to(std::back_inserter(stamps_), "{} {} {} {} {}\n", directory.native(), state->stamp.mtime_ns,
                   state->stamp.size, state->stamp.inode, state->ctime_ns);
    newest_ns_ = std::max({newest_ns_, state->stamp.mtime_ns, state->ctime_ns});
  }
}

DirectoryWitness::DirectoryWitness(const std::vector<Path>& directories, const DirectoryWitness& earlier)
    : DirectoryWitness(directories) {
  taken_ns_ = earlier.taken_ns_;
}

bool DirectoryWitness::confirms(const DirectoryWitness& earlier) const {
  return earlier.taken_ns_ != 0 && stamps_ == earlier.stamps_ && earlier.newest_ns_ < earlier.taken_ns_ - settled_ns;
}

}  // namespace qorvane::memory
