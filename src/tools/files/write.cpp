/*
 * Replaces or creates a whole file for a tool call and reports what changed. The old content is
 * read first, because the diff, the rewrite check and the wording of the summary all depend on it.
 * Only after the check passes are parents made and bytes written; a formatter may then alter the
 * file, in which case content and diff are taken again from disk.
 */
#include <fmt/format.h>

#include "base/diff.hpp"
#include "tools/coordination/coordinator.hpp"
#include "tools/files/gate.hpp"
#include "tools/files/handlers.hpp"
#include "tools/files/linters.hpp"
#include "tools/files/regular_file.hpp"

namespace qorvane::tools {
namespace {

/// Returns the directories that had to be made, outermost first.
Strings create_parents(const Path& file) {
  Strings missing;
  // Climbs until a directory exists or the root is reached. For /a/b/c/f where only /a exists, it
  // meets /a/b/c and then /a/b, and inserting at the front yields [/a/b, /a/b/c].
  for (Path directory = file.parent_path(); !is_dir(directory) && directory.has_relative_path();
       directory = directory.parent_path()) {
    missing.insert(missing.begin(), directory);
  }
  if (!missing.empty()) make_dirs(file.parent_path());
  return missing;
}

std::string created_suffix(Strings directories, const Path& cwd) {
  if (directories.empty()) return {};
  for (std::string& directory : directories) {
    if (is_within(directory, cwd)) directory = relative_path(directory, cwd);
  }
  return fmt::format(" [created dir: {}]", join(directories, ", "));
}

/// The file's content after its formatter has run; no value when none did.
std::optional<std::string> format_in_place(const Path& path) {
  if (!run_formatter(path)) return std::nullopt;
  // Otherwise the formatter's work would pass for another instance's, and block our next edit.
  get_coord().note_write(path);
  return try_read_bytes(path);
}

}  // namespace

ToolResult fs_write(const Json& args, ToolCtx& ctx) {
  if (args["path"].str().empty()) return runtime::missing_argument("path");
  const std::string path = resolve_path(args["path"].str(), ctx);
  std::string content = args["content"].str();
  // An existing empty file gives a value holding "", so it is reported as updated, not created.
  const auto before = read_if_present(path);
  const std::string old_text = as_text(before.value_or(""));
  std::string diff = shown_diff(unified_diff(old_text, as_text(content), before ? path : path + " (new)", path));
  if (auto refusal = check_rewrite(path, before, ctx, diff, Rewrite::whole)) return std::move(*refusal);
  // Asked before this call writes or announces anything, so that the answer concerns the file as
  // it was found.
  const bool unread = before && get_coord().never_seen(path);

  Strings created;
  try {
    created = create_parents(path);
  } catch (const OsError& error) {
    return runtime::tool_error(fmt::format("could not create parent directory: {}", error.what()), {{"path", path}});
  }
  write_bytes(path, content);
  announce_change(path, "write");

  if (auto formatted = format_in_place(path); formatted && *formatted != content) {
    content = std::move(*formatted);
    diff = shown_diff(unified_diff(old_text, as_text(content), path, path));
  }
  std::string summary = fmt::format("{} {} ({} bytes){}", before ? "updated" : "created", path, content.size(),
                                    created_suffix(created, ctx.directory()));
  if (unread) {
    summary += fmt::format(" [the file existed and had not been read here: its {} bytes before were replaced]",
                           before->size());
  }
  // The flag compares final bytes, so a formatter that restores the old content makes it false.
  ToolResult result = runtime::tool_ok(
      summary,
      {{"path", path}, {"changed", content != before.value_or("")}, {"created_dirs", created}, {"diff", diff}});
  if (unread) result.set("overwrote_unread", true);
  return attach_diagnostics(std::move(result), path);
}

}  // namespace qorvane::tools
