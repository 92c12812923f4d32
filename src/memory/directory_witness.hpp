#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/files.hpp"

namespace qorvane::memory {

/// What one look at each of some directories tells: adding, removing or replacing an entry moves a directory's
/// time, so a reading taken under one witness still holds while the next look finds the same.
class DirectoryWitness {
 public:
  DirectoryWitness() = default;
  /// A missing directory is witnessed as missing. Files may be named too.
  explicit DirectoryWitness(const std::vector<Path>& directories);
  /// As above, but dated as if taken when `earlier` was: for paths that are only known once a reading begun then
  /// has ended, so that a change made while reading is not trusted.
  DirectoryWitness(const std::vector<Path>& directories, const DirectoryWitness& earlier);

  /// Whether what was read under `earlier` still holds now. A directory changed in the last moments may change
  /// again within the same tick of the clock, so it is trusted only once it had settled before the reading.
  bool confirms(const DirectoryWitness& earlier) const;

 private:
  std::string stamps_;
  int64_t newest_ns_ = INT64_MIN;
  int64_t taken_ns_ = 0;
};

}  // namespace qorvane::memory
