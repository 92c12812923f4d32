#include "tools/pager/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.hpp"

namespace qorvane::tools {
namespace {

constexpr int64_t smallest_chunk = 4 * 1024;
constexpr int64_t largest_chunk = 128 * 1024;

}  // namespace

int64_t count_lines(std::string_view text) {
  int64_t lines = text.empty() || text.back() == '\n' ? 0 : 1;
  // Blocks short enough for a one-byte counter, which the compiler turns into wide vector additions.
  constexpr size_t block = 224;
  for (; text.size() >= block; text.remove_prefix(block)) {
    uint8_t found = 0;
    for (const char* at = text.data(); at != text.data() + block; ++at) found += *at == '\n' ? 1 : 0;
    lines += found;
  }
  return lines + std::ranges::count(text, '\n');
}

bool LineReader::read_more() {
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= std::exchange(start_, 0);
  }
  const auto chunk_size = static_cast<size_t>(std::clamp(file_.size, smallest_chunk, largest_chunk));
  if (buffer_.size() < end_ + chunk_size) buffer_.resize(end_ + chunk_size);
  while (true) {
    const ssize_t count = ::read(file_.fd.get(), buffer_.data() + end_, chunk_size);
    if (count >= 0) {
      end_ += static_cast<size_t>(count);
      return count > 0;
    }
    if (errno != EINTR) throw OsError(errno);
  }
}

std::string_view LineReader::peek(size_t size) {
  while (held().size() < size && read_more()) {
  }
  return held().substr(0, size);
}

std::string_view LineReader::peek_line(size_t offset) {
  size_t searched = offset;
  do {
    const size_t end = held().find('\n', searched);
    if (end != std::string_view::npos) return held().substr(offset, end + 1 - offset);
    searched = held().size();
  } while (read_more());
  return held().substr(offset);
}

std::optional<std::string_view> LineReader::next() {
  const std::string_view line = peek_line();
  if (line.empty()) return std::nullopt;
  consume(line.size());
  return line.substr(0, line.find_last_not_of("\r\n") + 1);
}

std::string_view LineReader::next_block() {
  const size_t first_line = peek_line().size();
  const std::string_view block = held().substr(0, std::max(first_line, held().rfind('\n') + 1));
  consume(block.size());
  return block;
}

int64_t LineReader::skip(int64_t count) {
  int64_t skipped = 0;
  while (skipped < count && next()) {
    ++skipped;
    // Far from the target, all the whole lines at hand can go at once.
    const size_t whole = held().rfind('\n') + 1;
    if (count - skipped < static_cast<int64_t>(whole)) continue;
    skipped += count_lines(held().substr(0, whole));
    consume(whole);
  }
  return skipped;
}

}  // namespace qorvane::tools
