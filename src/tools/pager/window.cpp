/*
 * Reads a range of lines under a byte cap and keeps recently delivered bodies in a process-wide
 * cache. `read_window` moves one reader forward only: it skips to the range, collects lines, then
 * runs on to learn whether more follows and how many lines there are. It neither consults nor
 * fills the cache, so its callers look up and store bodies themselves.
 */
#include "tools/pager/window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "base/locked.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/edit/anchor.hpp"
#include "tools/pager/line_reader.hpp"

namespace qorvane::tools {
namespace {

/// The lines of a larger file are not counted beyond the window.
constexpr int64_t largest_counted_file = 64 * 1024 * 1024;
constexpr size_t max_cached_body_chars = 200'000;
constexpr size_t max_cached_bodies = 24;

using CachedBody = std::pair<BodyKey, WindowBody>;
Locked<std::deque<CachedBody>> body_cache;

void number_lines(Strings& lines, int64_t first) {
  // The width comes from the last number, so that the column lines up: five lines from 98 end at
  // 102, and 98 is padded to three places.
  const size_t width = std::to_string(first - 1 + std::ssize(lines)).size();
  for (std::string& line : lines) line = fmt::format("{:>{}}{}{}", first++, width, line_number_mark, line);
}

}  // namespace

WindowBody read_window(const Path& path, const Window& window) {
  LineReader reader(path);
  WindowBody body;
  Strings lines;
  int64_t seen = reader.skip(window.lines.first - 1);
  bool head_only = false;
  for (int64_t bytes = 0; seen < window.lines.last && !body.byte_truncated;) {
    const auto line = reader.next();
    if (!line) break;
    ++seen;
    bytes += std::ssize(*line) + 1;
    // Each line costs its bytes plus one for the newline. With a cap of 10, two lines of four
    // bytes just fit; a third is counted in `seen` but not delivered.
    body.byte_truncated = bytes > window.max_bytes;
    if (!body.byte_truncated) {
      lines.push_back(decode_lossy(*line));
    } else if (lines.empty()) {
      // A first line longer than the whole window: its head, marked as cut, rather than nothing at all.
      size_t end = std::min(line->size(), static_cast<size_t>(std::max<int64_t>(window.max_bytes, 1)));
      while (end > 0 && end < line->size() && is_continuation((*line)[end])) --end;
      lines.push_back(decode_lossy(line->substr(0, end)) +
                      fmt::format(" … [line cut: its first {} of {} bytes shown]", end, line->size()));
      head_only = true;
    }
  }

  const bool more = !reader.peek(1).empty();
  // The cut-off rest of a lone long line is not a line that follows, so after a head `truncated`
  // depends on `more` alone.
  body.truncated = (body.byte_truncated && !head_only) || more;
  if (reader.file_size() > largest_counted_file) {
    seen += reader.skip(window.lines.last - seen);
  } else {
    seen += reader.skip(INT64_MAX);
  }
  if (seen > 0 && reader.peek(1).empty()) body.total_lines = seen;

  body.lines_returned = std::ssize(lines);
  if (window.line_numbers) number_lines(lines, window.lines.first);
  body.text = join(lines, "\n");
  return body;
}

void cache_body(const BodyKey& key, const WindowBody& body) {
  if (body.text.empty() || char_count(body.text) > max_cached_body_chars) return;
  const auto cache = body_cache.lock();
  // A known key is replaced in place and keeps its age. Lookups do not reorder either, so the body
  // evicted is the one inserted first.
  if (const auto known = std::ranges::find(*cache, key, &CachedBody::first); known != cache->end()) {
    known->second = body;
    return;
  }
  cache->emplace_back(key, body);
  if (cache->size() > max_cached_bodies) cache->pop_front();
}

std::optional<WindowBody> cached_body(const BodyKey& key) {
  const auto cache = body_cache.lock();
  const auto known = std::ranges::find(*cache, key, &CachedBody::first);
  if (known == cache->end()) return std::nullopt;
  return known->second;
}

}  // namespace qorvane::tools
