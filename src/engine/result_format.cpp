/*
 * Turns a tool's result into the text that the model reads, within a budget of characters. The
 * layout follows the result's shape: a failure, content blocks, bare fields, a file read or a
 * general body. A file read keeps an unbroken run of lines from its start, so that its footer can
 * name the exact offset to go on from; the general body may lose its middle instead.
 * shown_read_ref then narrows a read's recorded range to the lines in that text, and relies on the
 * footer being the last line.
 */
#include "engine/result_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "runtime/result_text.hpp"
#include "tools/catalog/wire.hpp"

namespace qorvane::engine {
namespace {

using runtime::ToolResult;
using runtime::truncate_middle;

constexpr std::array footer_keys{"truncated",   "byte_truncated", "lines_returned", "total_lines",
                                 "matches",     "files_scanned",  "replacements",   "exit_code",
                                 "duration_ms", "count",          "path",           "url",
                                 "size",        "total",          "offset",         "note"};

// Signed, so that a budget smaller than its footer goes negative in the subtractions below instead
// of wrapping round to a huge number.
int64_t length(std::string_view text) { return static_cast<int64_t>(char_count(text)); }

std::string plain_text(const Json& value) { return value.is_string() ? value.str() : value.literal(); }

/// Tools are named in it as the model can call them, also in the error's advice ("start one with browser.open").
std::string format_failure(std::string_view internal_name, const ToolResult& result, int64_t max_chars) {
  const std::string tool = tools::rewrite_tool_refs(internal_name);
  std::string error = trim(result["error"].text());
  // Some tools begin their errors with their own name, which the line already gives.
  if (const std::string named = fmt::format("{}: ", internal_name); error.starts_with(named))
    error.erase(0, named.size());
  // Comes after the prefix was cut, because the prefix is matched by the tool's internal name.
  error = tools::rewrite_tool_refs(error);
  const std::string payload = result["result"].is_null() ? "" : trim(plain_text(result["result"]));
  // With no output to show, the failure is a single line and loses its end when too long.
  // Otherwise the label and the error lead and the output follows, cut in the middle.
  if (payload.empty()) {
    const bool advisory = !error.empty() && result[runtime::result_flag::advisory].truthy();
    return first_chars(fmt::format("[{}] {}: {}", advisory ? "action needed" : "tool error", tool,
                                   or_default(error, "(no error message)")),
                       max_chars);
  }
  // A command that returned 2 is headed "[command exit 2]"; a tool without a return code is said
  // to have reported ok=false.
  const std::string label = result["returncode"].is_null()
                                ? fmt::format("[{} reported ok=false]", tool)
                                : fmt::format("[command exit {}]", result["returncode"].text());
  return truncate_middle(payload, max_chars, join_present({label, error}, " ") + "\n");
}

std::string metadata_footer(std::string_view tool, const ToolResult& result) {
  Strings items;
  // Terminal calls state `completed` and `timed_out` even when false, and a missing return code
  // reads "pending", so a command that is still running cannot pass for one that ended.
  if (is_one_of(tool, {"terminal.exec", "terminal.read", "terminal.wait"})) {
    if (result["status"].truthy()) items.push_back("status=" + result["status"].text());
    for (const char* key : {"completed", "timed_out"}) {
      if (result.has(key)) items.push_back(fmt::format("{}={}", key, result[key].truthy()));
    }
    items.push_back("returncode=" + or_default(result["returncode"].text(), "pending"));
  } else if (result.has("alive") && !result["alive"].truthy()) {
    // Without it a program that has ended reads like one that is merely quiet.
    items.emplace_back("alive=False");
    if (result.has("returncode")) items.push_back("returncode=" + result["returncode"].text());
  }
  for (const char* key : footer_keys) {
    const Json& value = result[key];
    // Zero, false and empty values are left out: exit_code=0 is not printed, exit_code=1 is.
    if (!value.truthy()) continue;
    items.push_back(fmt::format("{}={}", key, value.is_string() ? ellipsize(value.str(), 80, "...") : value.literal()));
  }
  return items.empty() ? "" : fmt::format("\n[{}]", join(items, " "));
}

/// What a search left out, without which few matches would pass for all there are.
std::string coverage_note(const ToolResult& result) {
  if (result["incomplete"].str().empty()) return {};
  Strings skipped;
  for (const Json& each : result["skipped_files"].items())
    skipped.push_back(fmt::format("{} ({})", each["file"].str(), each["reason"].str()));
  return fmt::format("\n[{}{}]", result["incomplete"].str(),
                     skipped.empty() ? "" : " skipped_files: " + join(skipped, ", "));
}

/// Says which lines were delivered, not which the tool found, and where to go on.
std::string read_footer(const ToolResult& result, int64_t kept, int64_t dropped) {
  const int64_t first = result["offset"].truthy() ? result["offset"].as_int(1) : 1;
  const int64_t next = first + kept;
  const int64_t page = result["page"].as_int();
  const int64_t pages = result["pages"].as_int();
  const bool paged = page != 0 && pages != 0;

  Strings items{join_present(
      {"read", result["path"].text(), kept > 0 ? fmt::format("lines {}-{}", first, next - 1) : "no lines fit", "of",
       or_default(result["total_lines"].text(), "unknown total")},
      " ")};
  if (paged) {
    items.push_back(fmt::format("page {}/{}", page, pages));
    items.push_back(page >= pages ? "last page"
                                  : fmt::format("next: page='next' (drops page {} from your context; add note= to keep "
                                                "a summary of it)",
                                                page));
  }
  // Lines dropped here are named before the tool's own `truncated`, as they come earlier in the
  // file: going on from the tool's end would skip them.
  if (dropped > 0 && paged) {
    items.push_back(
        fmt::format("page cut short: {} line(s) of it NOT shown - read them with offset={}", dropped, next));
  } else if (dropped > 0) {
    items.push_back(fmt::format("{} requested line(s) NOT shown - continue with offset={}", dropped, next));
  } else if (!paged && result["truncated"].truthy()) {
    items.push_back(fmt::format("more lines exist - continue with offset={}", next));
  }
  items.push_back(result["external_change"].str());
  items.push_back(result["note"].str());
  return fmt::format("\n[{}]", join_present(items, " | "));
}

std::string fit_contiguous_read(const ToolResult& result, const std::string& body, int64_t max_chars) {
  const Strings lines = body.empty() ? Strings{} : split(body, "\n");
  const int64_t total = std::ssize(lines);
  // A body that fits whole is tried with its real footer, which is shorter than the one reserved
  // below.
  if (const std::string footer = read_footer(result, total, 0); length(body) + length(footer) <= max_chars) {
    return body + footer;
  }
  // Reserves the footer with the largest numbers possible, all lines both kept and dropped, so the
  // real one fits whatever the cut turns out to be.
  const int64_t budget = max_chars - length(read_footer(result, total, total));
  int64_t kept = 0;
  for (int64_t used = 0; kept < total; ++kept) {
    // The 1 is for the line break. With a budget of 20 and three lines of 9 characters, `used`
    // goes 10, 20, 30, and two lines are kept.
    used += length(lines[kept]) + 1;
    if (used > budget) break;
  }
  // An empty body ends here with just its footer, so `lines.front()` below always has a line to
  // read.
  if (kept > 0 || total == 0) return join(std::span(lines).first(kept), "\n") + read_footer(result, kept, total - kept);
  // Not even the first line fits: its head goes, said to be cut, and the next offset is the line after it.
  const int64_t room = std::max<int64_t>(budget - 64, 0);  // for the mark
  return first_chars(lines.front(), room) +
         fmt::format(" … [line cut: its first {} characters shown]", std::min(room, length(lines.front()))) +
         read_footer(result, 1, total - 1);
}

/// A line for each block that a tool gave beside its text, such as an MCP server's images and links. The bytes of an
/// image are of no use as text, and what was embedded whole is left out.
std::string block_lines(const Json& blocks) {
  Strings lines;
  for (const Json& block : blocks.items()) {
    const std::string type = block["type"].str();
    if (type == "image" || type == "audio") {
      // Base64 holds 3 bytes in 4 characters, so 4096 characters are 3072 bytes, shown as 3 KB.
      // Padding is counted in, which can put the figure a byte or two too high.
      const size_t bytes = block["data"].str().size() / 4 * 3;
      const std::string size =
          bytes < 1024 ? fmt::format("{} bytes", bytes) : fmt::format("{} KB", (bytes + 512) / 1024);
      lines.push_back(fmt::format("[{}: {}, {}]", type, or_default(block["mimeType"].str(), "of no named type"), size));
    } else if (type == "resource_link") {
      std::string line = "[Linked resource] " + join_present({block["name"].str(), block["uri"].str()}, " ");
      if (const std::string mime = block["mimeType"].str(); !mime.empty()) line += " (" + mime + ")";
      if (const std::string about = trim(block["description"].str()); !about.empty()) line += ": " + about;
      lines.push_back(std::move(line));
    }
  }
  return join(lines, "\n");
}

}  // namespace

std::string format_tool_result_for_loop(std::string_view tool_name, const ToolResult& result, int64_t max_chars) {
  // A result may raise the caller's limit but not lower it: 8000 with a `budget_chars` of 20000
  // gives 20000, and with 500 it stays 8000.
  max_chars = std::max({max_chars, result[runtime::result_flag::budget_chars].as_int(), int64_t{0}});
  if (!result.is_object()) return truncate_middle(plain_text(result), max_chars);
  // Failures go first, so none of the layouts below has to consider an error.
  if (!succeeded(result)) return format_failure(tool_name, result, max_chars);

  const Json& payload = result["result"];
  // Blocks are looked at before the null test, since a tool may return an image and no text at
  // all.
  if (const std::string blocks = block_lines(result["blocks"]); !blocks.empty()) {
    const std::string said = payload.is_null() ? "" : plain_text(payload);
    const std::string body = said.empty() ? blocks : said + "\n" + blocks;
    return truncate_middle(body, max_chars, {}, metadata_footer(tool_name, result));
  }
  // Without a `result` field the remaining fields are the answer, printed as JSON without the two
  // that only name the tool and say it succeeded.
  if (payload.is_null()) {
    Json fields = result;
    fields.erase("tool");
    fields.erase("ok");
    return truncate_middle(fields.pretty(), max_chars);
  }
  // Only text can be cut by lines; a read that returned structured data takes the general path
  // below.
  if (payload.is_string() && is_one_of(tool_name, {"fs.read", "read"})) {
    return fit_contiguous_read(result, payload.str(), max_chars);
  }
  const std::string body = payload.is_array() || payload.is_object() ? payload.pretty() : plain_text(payload);
  const std::string text = truncate_middle(body, max_chars, {}, metadata_footer(tool_name, result));
  // The note gets the room that the text left: with a limit of 1000 and a text of 950, its first
  // 50 characters.
  return text + first_chars(coverage_note(result), std::max<int64_t>(0, max_chars - length(text)));
}

Json shown_read_ref(Json read_ref, std::string_view text) {
  if (read_ref["lines"].items().empty()) return read_ref;
  const int64_t first = read_ref["lines"][0].as_int();
  // For a range from 101 to 200 and a text with 50 line breaks this gives 101 - 1 + 50 = 150, and
  // the range becomes 101 to 150. It is only ever narrowed, so a read shown whole keeps its range.
  const int64_t last_shown = first - 1 + static_cast<int64_t>(count_of(text, "\n"));  // the footer is the last line
  if (last_shown < read_ref["lines"][1].as_int()) read_ref.set("lines", Json::array({first, last_shown}));
  return read_ref;
}

}  // namespace qorvane::engine
