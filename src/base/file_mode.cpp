/*
 * Reads the mode, set-ID and sticky bits included, and calls `chmod` only when it differs.
 */
#include "base/file_mode.hpp"

#include <sys/stat.h>

namespace qorvane {

bool set_mode(const Path& path, mode_t mode) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return false;
  return (info.st_mode & 07777) == mode || ::chmod(path.c_str(), mode) == 0;
}

}  // namespace qorvane
