#pragma once

#include <mutex>
#include <string>

#include "base/utf8.hpp"
#include "terminal/attach.hpp"
#include "terminal/mark_scanner.hpp"
#include "terminal/process_table.hpp"

namespace qorvane::terminal {

/// One command, followed from before it starts until it ends. Its output goes to the screen while a
/// target is connected, and is saved up while none is.
class AttachedJob {
 public:
  /// `prompt` is where the shell waited at its prompt as the command was typed, and `image` its program image then
  /// (`image_mark`), when the kernel showed them.
  AttachedJob(Session& shell, std::string command, MarkScanner scanner, std::optional<BlockedSpot> prompt,
              std::optional<uint64_t> image = std::nullopt);

  const std::string& command() const { return command_; }
  const std::optional<BlockedSpot>& prompt() const { return prompt_; }
  const std::optional<uint64_t>& image() const { return image_; }
  const Event& started() const { return started_; }
  const Event& finished() const { return finished_; }

  /// Shows what was missed and all that follows. The end of the scope leaves the screen in its usual
  /// modes, at the start of a line.
  ScopeExit connect(const AttachTarget& target);
  AttachResult result(AttachStatus status) const;
  /// Takes back the line that a shell which tells nothing has drawn after the command's output, its prompt, from the
  /// screen and from the output.
  void drop_prompt_line();

 private:
  void take(std::string_view bytes);
  void show(std::string_view bytes);
  void disconnect();

  const std::string command_;
  const std::optional<BlockedSpot> prompt_;
  const std::optional<uint64_t> image_;
  const Event started_;
  const Event finished_;

  mutable std::mutex mutex_;
  MarkScanner scanner_;
  const AttachTarget* target_ = nullptr;
  std::string modes_at_detach_;
  std::string missed_;
  Utf8Decoder mirror_decoder_;

  ScopeExit listening_;  ///< last, so that it ends before what it uses
};

}  // namespace qorvane::terminal
