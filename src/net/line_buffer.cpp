/*
 * Consumed lines stay in the buffer until the next feed, which drops them and shifts the offsets,
 * so the views handed out stay valid in between.
 */
#include "net/line_buffer.hpp"

#include <cstring>

namespace qorvane::net {

void LineBuffer::feed(std::string_view bytes) {
  buffer_.erase(0, start_);
  // The cached LF may lie before the new start, when its line is already consumed; the clamp keeps
  // the unsigned subtraction from wrapping.
  line_feed_ = line_feed_ > start_ ? line_feed_ - start_ : 0;
  scanned_ -= std::exchange(start_, 0);
  buffer_ += bytes;
}

size_t LineBuffer::next_line_feed() {
  line_feed_ = std::max(line_feed_, scanned_);
  if (line_feed_ < buffer_.size() && buffer_[line_feed_] == '\n') return line_feed_;
  const char* data = buffer_.data();
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a search, which writes nothing
  const void* found = std::memchr(data + line_feed_, '\n', buffer_.size() - line_feed_);
  line_feed_ = found ? static_cast<size_t>(static_cast<const char*>(found) - data) : buffer_.size();
  return line_feed_;
}

std::optional<std::string_view> LineBuffer::next() {
  const std::string_view bytes = buffer_;
  while (scanned_ < bytes.size()) {
    // A CR ends a line too: it is looked for only up to the next LF.
    const size_t line_feed = next_line_feed();
    const void* carriage_return = std::memchr(bytes.data() + scanned_, '\r', line_feed - scanned_);
    const size_t end =
        carriage_return ? static_cast<size_t>(static_cast<const char*>(carriage_return) - bytes.data()) : line_feed;
    if (end == bytes.size()) {
      scanned_ = end;
      break;
    }
    scanned_ = end + 1;
    // Two ends in a row leave an empty line, which is skipped: in "a\r\nb" the CR yields "a", and
    // the LF then only moves `start_` from 2 to 3.
    const size_t start = std::exchange(start_, scanned_);
    if (scanned_ - start > 1) return bytes.substr(start, scanned_ - start - 1);
  }
  return std::nullopt;
}

}  // namespace qorvane::net
