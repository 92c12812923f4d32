#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qorvane::net {

/// Cuts a stream into lines, wherever its chunks end. Each byte is scanned once, however long a line is.
class LineBuffer {
 public:
  void feed(std::string_view bytes);
  /// Marks the end of the stream, which ends its last line.
  void finish() { feed("\n"); }
  /// The next line that is not empty, ended by LF or CR. It is valid until the next `feed`.
  std::optional<std::string_view> next();

 private:
  /// The first LF from `scanned_` on, or the end of the buffer when there is none.
  size_t next_line_feed();

  std::string buffer_;
  size_t start_ = 0;    ///< of the line in progress
  size_t scanned_ = 0;  ///< no line ends between `start_` and here
  /// No LF lies between `scanned_` and here; one is here unless this is the end of what was fed.
  size_t line_feed_ = 0;
};

}  // namespace qorvane::net
