#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "runtime/shell_session.hpp"

namespace qorvane::terminal {

/// The newest part of a stream of text. Positions count characters from the stream's beginning, so
/// they stay valid when old text is dropped. Not thread-safe.
class OutputBuffer {
 public:
  /// Keeps at most `limit` characters, dropping whole chunks.
  explicit OutputBuffer(size_t limit) : limit_(limit) {}

  void append(std::string_view text);
  size_t total() const { return total_; }
  /// What is left of the text from `offset` on. The cost follows the size of the answer.
  runtime::OutputSlice slice(size_t offset) const;

 private:
  struct Chunk {
    std::string text;
    size_t chars = 0;
  };

  size_t limit_;
  std::deque<Chunk> chunks_;
  size_t total_ = 0;
  size_t dropped_ = 0;
};

/// Collects one command's output. Of an endless printer it keeps the beginning and the end.
class OutputCapture {
 public:
  static constexpr size_t memory_guard = size_t{16} * 1024 * 1024;

  explicit OutputCapture(size_t limit = memory_guard) : keep_(limit / 2), tail_(2 * keep_) {}
  void add(std::string_view text);
  /// Everything, or the two ends around a line that says how much is missing.
  std::string text() const;

 private:
  size_t keep_;
  std::string head_;
  size_t head_chars_ = 0;
  OutputBuffer tail_;
};

}  // namespace qorvane::terminal
