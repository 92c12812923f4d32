/*
 * Shortens long text by cutting out its middle and saving the whole in a file that the marker
 * names. Limits count characters while the views are sliced by bytes, so each cut goes through
 * `byte_offset`. The saving step may fail; the marker then advises a narrower query instead of
 * naming a file.
 */
#include "runtime/result_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "foundation/project.hpp"

namespace qorvane::runtime {
namespace {

/// The room kept for the marker.
constexpr int64_t trunc_note_reserve = 240;

int64_t length(std::string_view text) { return static_cast<int64_t>(char_count(text)); }

/// The first `count` characters, ended at a line break where that costs less than half of them.
std::string_view head_of(std::string_view body, int64_t count) {
  const std::string_view head = body.substr(0, byte_offset(body, count));
  const size_t line_break = head.rfind('\n');
  const bool cheap = line_break != head.npos && length(head.substr(0, line_break)) > count / 2;
  return cheap ? head.substr(0, line_break) : head;
}

// The mirror of `head_of`: with `count` 100, a partial first line is dropped if it has fewer than
// 50 characters.
std::string_view tail_of(std::string_view body, int64_t count) {
  const std::string_view tail = body.substr(byte_offset(body, length(body) - count));
  const size_t line_break = tail.find('\n');
  const bool cheap = line_break != tail.npos && length(tail.substr(0, line_break)) < count / 2;
  return cheap ? tail.substr(line_break + 1) : tail;
}

std::string cut_marker(std::string_view omitted, const std::string& saved_path) {
  const std::string advice = saved_path.empty()
                                 ? "narrow the query"
                                 : fmt::format("full text {}, page through it with read(path, page=2)", saved_path);
  const std::string marker = fmt::format("\n...[middle cut: {} chars, {} lines omitted — {}]...\n", length(omitted),
                                         count_of(omitted, "\n"), advice);
  // Kept within the reserve, so that a long path cannot push the result over its limit.
  return ellipsize(marker, trunc_note_reserve, "\n");
}

}  // namespace

std::string truncate_middle(std::string_view body, int64_t max_chars, std::string_view header,
                            std::string_view footer) {
  const int64_t room = max_chars - length(header) - length(footer);
  if (length(body) <= room) return fmt::format("{}{}{}", header, body, footer);
  const int64_t budget = room - trunc_note_reserve;
  // No room for a marker: the joined text is simply cut at the end, and nothing is saved.
  if (budget <= 0) return first_chars(fmt::format("{}{}{}", header, body, footer), std::max<int64_t>(max_chars, 0));

  // Three fifths go to the head. A limit of 1240 without header or footer leaves 1000 after the
  // reserve: 600 for the head and 400 for the tail. Both together are shorter than the body, so
  // they cannot overlap.
  const int64_t head_chars = budget * 3 / 5;
  const std::string_view head = head_of(body, head_chars);
  const std::string_view tail = tail_of(body, budget - head_chars);
  const std::string_view omitted = body.substr(head.size(), body.size() - head.size() - tail.size());
  return fmt::format("{}{}{}{}{}", header, head, cut_marker(omitted, save_full_output(body)), tail, footer);
}

std::string save_full_output(std::string_view body) {
  Path file;
  const bool saved = best_effort("save a long result", [&] {
    file = foundation::ensure_project_dir() / "outputs" / (sha256_hex(body).substr(0, 16) + ".txt");
    // The name comes from the content's hash, so an existing file is taken to hold this text and
    // is not written again.
    if (entry_exists(file)) return;
    make_dirs(file.parent_path());
    write_atomic(file, body, {.sync = false});
  });
  return saved ? file.string() : std::string();
}

}  // namespace qorvane::runtime
