#include "memory/directory_witness.hpp"

#include <fmt/format.h>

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
    const auto stamp = file_stamp(directory);
    if (!stamp) {
      fmt::format_to(std::back_inserter(stamps_), "{} -\n", directory.native());
      continue;
    }
    fmt::format_to(std::back_inserter(stamps_), "{} {} {} {}\n", directory.native(), stamp->mtime_ns, stamp->size,
                   stamp->inode);
    newest_ns_ = std::max(newest_ns_, stamp->mtime_ns);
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
