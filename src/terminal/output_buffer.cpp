#include "terminal/output_buffer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace qorvane::terminal {
namespace {

/// Small pieces are joined, and large ones cut, to about this many bytes.
constexpr size_t chunk_size = 4096;

}  // namespace

void OutputBuffer::append(std::string_view text) {
  while (!text.empty()) {
    size_t size = std::min(chunk_size, text.size());
    while (size < text.size() && is_continuation(text[size])) ++size;
    const std::string_view piece = text.substr(0, size);
    text.remove_prefix(size);

    if (chunks_.empty() || chunks_.back().text.size() + size > chunk_size) chunks_.emplace_back();
    const size_t chars = char_count(piece);
    chunks_.back().text += piece;
    chunks_.back().chars += chars;
    total_ += chars;
  }
  while (total_ - dropped_ > limit_ && chunks_.size() > 1) {
    dropped_ += chunks_.front().chars;
    chunks_.pop_front();
  }
}

runtime::OutputSlice OutputBuffer::slice(size_t offset) const {
  runtime::OutputSlice slice{.start = std::clamp(offset, dropped_, total_), .end = total_};
  auto chunk = chunks_.end();
  size_t position = total_;
  while (position > slice.start) position -= (--chunk)->chars;
  if (chunk == chunks_.end()) return slice;
  slice.text = slice_chars(chunk->text, slice.start - position);
  while (++chunk != chunks_.end()) slice.text += chunk->text;
  return slice;
}

void OutputCapture::add(std::string_view text) {
  if (head_chars_ < keep_) {
    const size_t room = keep_ - head_chars_;
    const size_t chars = char_count(text);
    const size_t size = chars <= room ? text.size() : byte_offset(text, room);
    head_ += text.substr(0, size);
    head_chars_ += std::min(chars, room);
    text.remove_prefix(size);
  }
  tail_.append(text);
}

std::string OutputCapture::text() const {
  const runtime::OutputSlice tail = tail_.slice(tail_.total() - std::min(keep_, tail_.total()));
  if (tail.start == 0) return head_ + tail.text;
  return fmt::format("{}\n[... {} characters of output omitted here ...]\n{}", head_, tail.start, tail.text);
}

}  // namespace qorvane::terminal
