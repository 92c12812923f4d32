#pragma once

#include <mutex>
#include <string>

#include "base/utf8.hpp"
#include "terminal/attach.hpp"
#include "terminal/mark_scanner.hpp"

namespace qorvane::terminal {

/// One command, followed from before it starts until it ends. Its output goes to the screen while a
/// target is connected, and is saved up while none is.
class AttachedJob {
 public:
  AttachedJob(Session& shell, std::string command, MarkScanner scanner);

  const std::string& command() const { return command_; }
  const Event& started() const { return started_; }
  const Event& finished() const { return finished_; }
  /// Set once the shell, after this command's start, has told the end of another: see `MarkScanner::ended_another`.
  const Event& ended_another() const { return ended_another_; }

  /// Shows what was missed and all that follows. The end of the scope leaves the screen in its usual
  /// modes, at the start of a line.
  ScopeExit connect(const AttachTarget& target);
  AttachResult result(AttachStatus status) const;

 private:
  void take(std::string_view bytes);
  void show(std::string_view bytes);
  void disconnect();

  const std::string command_;
  const Event started_;
  const Event finished_;
  const Event ended_another_;

  mutable std::mutex mutex_;
  MarkScanner scanner_;
  const AttachTarget* target_ = nullptr;
  std::string modes_at_detach_;
  std::string missed_;
  Utf8Decoder mirror_decoder_;

  ScopeExit listening_;  ///< last, so that it ends before what it uses
};

}  // namespace qorvane::terminal
