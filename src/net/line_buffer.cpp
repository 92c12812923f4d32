#include "net/line_buffer.hpp"

namespace qorvane::net {

void LineBuffer::feed(std::string_view bytes) {
  buffer_.erase(0, start_);
  scanned_ -= std::exchange(start_, 0);
  buffer_ += bytes;
}

std::optional<std::string_view> LineBuffer::next() {
  const std::string_view bytes = buffer_;
  while (scanned_ < bytes.size()) {
    const char c = bytes[scanned_++];
    if (c != '\n' && c != '\r') continue;
    const size_t start = std::exchange(start_, scanned_);
    if (scanned_ - start > 1) return bytes.substr(start, scanned_ - start - 1);
  }
  return std::nullopt;
}

}  // namespace qorvane::net
