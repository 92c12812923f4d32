#pragma once

#include <optional>
#include <string>

#include "base/files.hpp"

/// Reading for paths that a model chose: a pipe or a device is refused rather than waited on.
namespace qorvane::tools {

struct RegularFile {
  Fd fd;
  int64_t size = 0;

  /// Throws OsError, also for anything but a regular file.
  static RegularFile open(const Path& path);
};

/// The whole content. Throws OsError.
std::string read_regular_file(const Path& path);
/// As `read_regular_file`, with no value when there is no such file.
std::optional<std::string> read_if_present(const Path& path);

/// The bytes as valid UTF-8 with LF line ends.
std::string as_text(std::string bytes);

}  // namespace qorvane::tools
