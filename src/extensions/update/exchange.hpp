#pragma once

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/sole_fd.hpp"

/// What both kinds of update share to exchange files so that a kill leaves a program that starts: a journal beside
/// them that the next start replays, and a lock that keeps a start elsewhere from replaying a running update.
namespace qorvane::extensions::update {

/// While files are exchanged, this file in the folder says how to undo or finish the exchange.
inline Path journal_path(const Path& folder) { return folder / ".qorvane-update.journal"; }

/// What an update leaves in the folder while it runs: its staging folder, the journal and their temporary files.
inline constexpr std::string_view update_leftover = ".qorvane-update";
/// Where a source install keeps the files an update replaced, which is no leftover.
inline constexpr std::string_view backup_folder = ".qorvane-update-backup";

/// Held by an update for its whole exchange, so that a start-up elsewhere never takes a running update for a
/// killed one. It is taken on the folder itself, so that it leaves no file behind.
class ExchangeLock {
 public:
  ExchangeLock(const Path& folder, bool wait)
      : folder_(SoleFd::open([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); })),
        held_(folder_ && ::flock(folder_.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) {}
  bool held() const { return held_; }
  /// Tries again until the lock is held or `patience` has passed; whether it is held.
  bool take_within(std::chrono::milliseconds patience) {
    for (const auto until = std::chrono::steady_clock::now() + patience; !held_ && folder_;) {
      held_ = ::flock(folder_.get(), LOCK_EX | LOCK_NB) == 0;
      if (held_ || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return held_;
  }

 private:
  SoleFd folder_;
  bool held_;
};

/// Puts back the files that the journal of a source update names, from the copies it kept. Throws.
void undo_file_exchange(const Path& root, const Json& journal);

}  // namespace qorvane::extensions::update
