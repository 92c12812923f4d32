#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

/// Detail traces: what a tool call really did, kept on its message in the chat history.
namespace qorvane::tools {

/// Whether the tool writes, edits or deletes the file named by its `path` argument.
bool is_file_mutation_tool(std::string_view name);

/// A file as it was at one moment.
struct FileCapture {
  std::string path;
  std::optional<std::string> text;  ///< none for anything but a readable regular file
  std::string read_error;
};
/// Empty for a tool that changes no file. A private file's text is never captured.
FileCapture capture_before(std::string_view tool, const Json& arguments, const Path& cwd);

struct TracedCall {
  std::string tool;
  std::string display_name;
  Json arguments;
  Json result;
  std::string model_output;
  Seconds elapsed{};
  Path cwd;
  FileCapture before;
};
/// The record to store under `trace` on the call's tool message.
Json build_tool_trace(const TracedCall& call);

struct TraceItem {
  enum class Kind { tool, ai };
  Kind kind = Kind::tool;
  Json message;
};
/// A user message and, when it was traced, what followed it.
struct TracedConversation {
  std::string prompt;
  bool enabled = false;
  std::vector<TraceItem> items;
};
std::vector<TracedConversation> conversation_traces(const Json::Array& chat_history);

struct FileRow {
  enum class Style { same, deleted, added };
  Style style = Style::same;
  size_t line = 0;  ///< in the old file for a deleted row, else in the new one
  std::string text;
};
/// The whole new file, with the deleted lines shown where they were. Pass "" for an absent side.
std::vector<FileRow> full_file_diff(std::string_view before, std::string_view after);

}  // namespace qorvane::tools
