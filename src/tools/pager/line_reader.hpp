#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/files/regular_file.hpp"

namespace qorvane::tools {

/// The number of LF-delimited lines; a last line without an LF counts.
int64_t count_lines(std::string_view text);

/// Reads a file of any size by LF-delimited lines, holding little of it at a time. A view that it
/// returns is valid until the next call. Every call may throw OsError.
class LineReader {
 public:
  explicit LineReader(const Path& path) : file_(RegularFile::open(path)) {}

  int64_t file_size() const { return file_.size; }

  /// Up to `size` bytes ahead; fewer only at the end of the file.
  std::string_view peek(size_t size);
  /// The line, with its LF, that begins `offset` bytes ahead; empty at the end of the file.
  std::string_view peek_line(size_t offset = 0);
  /// Moves past bytes that were peeked at.
  void consume(size_t size) { start_ += size; }

  /// The next line without its LF and the CRs before that.
  std::optional<std::string_view> next();
  /// As many whole lines as are at hand, with their ends; empty at the end of the file.
  std::string_view next_block();
  /// Moves past up to `count` lines and returns how many there were.
  int64_t skip(int64_t count);

 private:
  std::string_view held() const { return {buffer_.data() + start_, end_ - start_}; }
  bool read_more();

  RegularFile file_;
  std::string buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace qorvane::tools
