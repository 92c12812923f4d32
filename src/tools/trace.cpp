/*
 * Builds the record of a tool call and turns stored records back into something to show. For a
 * tool that changes a file, `capture_before` must run ahead of the tool, and `build_tool_trace`
 * after it, as the latter reads the file again for its new text. `conversation_traces` later
 * collects the stored records from the chat history by user message, and `full_file_diff` lays two
 * texts of a file out as rows.
 */
#include "tools/trace.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/diff.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "safety/private_files.hpp"
#include "tools/files/regular_file.hpp"

namespace qorvane::tools {
namespace {

std::string target_path(const Json& arguments, const Path& cwd) {
  // A missing or blank path stays empty instead of being resolved against the working directory.
  const std::string path = trim(arguments["path"].text());
  return path.empty() ? path : absolute_path(path, cwd).native();
}

/// A trace is saved with the session, so it must not hold what the tool itself may not read.
FileCapture capture(const std::string& path) {
  FileCapture file{.path = path};
  // A missing file or a directory is no error here: text and `read_error` both stay empty, as for
  // a file that a write is about to create.
  if (!is_file(path)) return file;
  try {
    // Must come before the read: when it throws, the text stays unset and only the message is
    // kept.
    safety::private_files::check(path, safety::private_files::Operation::read);
    file.text = as_text(read_regular_file(path));
  } catch (const Error& error) {
    file.read_error = error.what();
  }
  return file;
}

std::string match_rows(const Json::Array& matches) {
  Strings rows;
  std::optional<std::string> file;
  for (const Json& match : matches) {
    if (!match.is_object()) {
      rows.push_back(match.text());
      continue;
    }
    if (file != match["file"].str()) {
      if (!rows.empty()) rows.emplace_back();
      file = rows.emplace_back(match["file"].str());
    }
    rows.push_back(fmt::format("{:>6} | {}", match["line"].text(), match["content"].str()));
  }
  return join(rows, "\n");
}

std::string entry_rows(const Json::Array& entries, std::string_view name_key) {
  Strings rows;
  for (const Json& entry : entries) {
    rows.push_back(entry.is_object() ? entry[name_key].str() + (entry["type"].str() == "dir" ? "/" : "")
                                     : entry.text());
  }
  return join(rows, "\n");
}

// Picks the most specific text there is: rows for the array of a listing or search tool, then any
// other payload as it is or as pretty JSON, then the error of a failed call, and last what the
// model was shown.
std::string result_content(const TracedCall& call) {
  const Json& payload = call.result["result"];
  if (payload.is_array()) {
    if (call.tool == "fs.grep") return match_rows(payload.items());
    if (is_one_of(call.tool, {"fs.ls", "fs.list"})) return entry_rows(payload.items(), "name");
    if (call.tool == "fs.glob") return entry_rows(payload.items(), "path");
  }
  if (!payload.is_null()) return payload.is_string() ? payload.str() : payload.pretty();
  if (!call.result["ok"].truthy() && call.result["error"].truthy()) return call.result["error"].text();
  return call.model_output;
}

}  // namespace

bool is_file_mutation_tool(std::string_view name) {
  return is_one_of(name, {"fs.edit", "fs.write", "fs.multi_edit", "fs.delete"});
}

FileCapture capture_before(std::string_view tool, const Json& arguments, const Path& cwd) {
  return is_file_mutation_tool(tool) ? capture(target_path(arguments, cwd)) : FileCapture{};
}

Json build_tool_trace(const TracedCall& call) {
  // The path the tool reported wins over the one captured before the call, and that over the
  // argument.
  const std::string path =
      call.result["path"].str_or(or_default(call.before.path, target_path(call.arguments, call.cwd)));
  Json trace = Json::object({{"tool", call.tool},
                             {"display_name", call.display_name},
                             {"arguments", call.arguments},
                             {"ok", call.result["ok"].truthy()},
                             {"returncode", call.result["returncode"]},
                             {"elapsed_seconds", round_to(call.elapsed.count(), 3)},
                             {"path", path},
                             {"content", result_content(call)},
                             {"model_output", call.model_output}});
  if (!is_file_mutation_tool(call.tool)) return trace;

  // Reads the file as it is now, so a trace built after some later change would show that change
  // too. A deleted file has no text afterwards.
  const FileCapture after = call.tool == "fs.delete" ? FileCapture{} : capture(path);
  trace.set("before", call.before.text).set("after", after.text);
  trace.set("file_error", or_default(after.read_error, call.before.read_error)).set("diff", call.result["diff"].str());
  return trace;
}

std::vector<TracedConversation> conversation_traces(const Json::Array& chat_history) {
  std::vector<TracedConversation> conversations;
  for (const Json& message : chat_history) {
    const std::string& role = message["role"].str();
    if (role == "user") {
      conversations.push_back({.prompt = message["content"].text(), .enabled = message["detail_trace"].truthy()});
    }
    // Messages ahead of the first user message belong to no conversation, and those after an
    // untraced one are dropped, though its prompt is still listed.
    if (conversations.empty() || !conversations.back().enabled) continue;
    auto& items = conversations.back().items;
    if (role == "tool" && message["trace"].is_object()) items.push_back({TraceItem::Kind::tool, message});
    if (role == "assistant" && message["content"].truthy()) items.push_back({TraceItem::Kind::ai, message});
  }
  return conversations;
}

std::vector<FileRow> full_file_diff(std::string_view before, std::string_view after) {
  const auto old_lines = line_views(before);
  const auto new_lines = line_views(after);
  const size_t width = std::to_string(std::max(old_lines.size(), new_lines.size())).size();
  std::vector<FileRow> rows;
  const auto add_rows = [&](FileRow::Style style, char mark, const auto& lines, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      rows.push_back({style, i + 1, fmt::format("{} {:>{}} | {}", mark, i + 1, width, lines[i])});
    }
  };

  auto blocks = matching_blocks(old_lines, new_lines);
  // This empty block at both ends makes the loop emit what follows the last match. For lines a, b,
  // c turned into a, x, c the rows are "  1 | a", "- 2 | b", "+ 2 | x", "  3 | c": in each gap the
  // deleted lines come before the added ones.
  blocks.push_back({old_lines.size(), new_lines.size(), 0});
  MatchingBlock previous;
  for (const MatchingBlock& block : blocks) {
    add_rows(FileRow::Style::deleted, '-', old_lines, previous.a + previous.size, block.a);
    add_rows(FileRow::Style::added, '+', new_lines, previous.b + previous.size, block.b);
    add_rows(FileRow::Style::same, ' ', new_lines, block.b, block.b + block.size);
    previous = block;
  }
  return rows;
}

}  // namespace qorvane::tools
