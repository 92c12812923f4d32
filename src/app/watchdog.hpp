#pragma once

#include "base/files.hpp"

namespace qorvane::app {

/// A directory held open, so that its removal can be told from anything else.
class DirectoryIdentity {
 public:
  explicit DirectoryIdentity(const Path& path);
  /// True only on definite evidence: it was removed, or its name now leads elsewhere.
  bool is_lost() const;

 private:
  Path path_;
  Fd held_;
};

/// Requests a shutdown once the controlling terminal or the start-up directory has gone, which a main
/// thread that is blocked would never notice.
void install_terminal_watchdog(const Path& start_directory);

}  // namespace qorvane::app
