/*
 * Replaces anchored text in a file, one edit at a time or as a batch that lands whole or not at
 * all. Both handlers load the file into an EditedFile, apply the edits to its working copy in
 * memory and, only if every one applied, call save. That passes the diff through the rewrite gate,
 * writes the copy, announces the change and adds the checker's findings. A failed edit returns
 * before save, so the file on disk is untouched.
 */
#include <fmt/format.h>

#include <span>

#include "base/diff.hpp"
#include "base/utf8.hpp"
#include "tools/edit/anchor.hpp"
#include "tools/edit/document.hpp"
#include "tools/files/gate.hpp"
#include "tools/files/handlers.hpp"
#include "tools/files/linters.hpp"
#include "tools/files/regular_file.hpp"

namespace qorvane::tools {
namespace {

using runtime::tool_error;
using runtime::tool_ok;

QORVANE_ERROR(UnicodeDecodeError, ValueError);

// Has no full stop because the callers append to it, the batch message directly with the anchor
// hint.
constexpr std::string_view anchor_not_found =
    "old_string not found (tried exact, whitespace- and indentation-tolerant matching)";
constexpr size_t reported_occurrences = 3;

// Both strings are stripped before the handlers compare them, so two that differ only in what is
// stripped count as identical and are rejected.
Edit edit_from(const Json& args) {
  return {.old_string = strip_read_line_numbers(args["old_string"].str()),
          .new_string = strip_read_line_numbers(args["new_string"].str()),
          .replace_all = runtime::flag_arg(args, "replace_all")};
}

Document open_document(const Path& path) {
  std::string bytes = read_regular_file(path);
  // The whole file is written back after an edit, so bytes replaced in decoding would be lost even
  // far from the edit. Hence a refusal here, where a read would go on.
  if (!is_valid_utf8(bytes)) throw UnicodeDecodeError(path.native() + " is not valid UTF-8, so it cannot be edited");
  return Document(std::move(bytes));
}

/// A file as it was read, and the copy that the edits are made on.
struct EditedFile {
  // Members are initialised in the order of their declaration: `original` needs `path`, and
  // `working` is copied from `original`. Reordering the fields would break this.
  EditedFile(const Json& args, const ToolCtx& ctx)
      : path(resolve_path(args["path"].str(), ctx)), original(open_document(path)), working(original) {}

  bool changed() const { return working.bytes() != original.bytes(); }
  std::string diff() const { return shown_diff(unified_diff(original.text(), working.text(), path, path)); }

  /// Writes the copy and returns `success` with the checker's findings, or else the refusal.
  ToolResult save(const ToolCtx& ctx, std::string_view op, ToolResult success) const {
    // The user is asked to approve the "diff" field of `success`, so each caller must set it. The
    // original bytes go along so that the gate can tell whether the file on disk is still the one
    // that was edited.
    if (auto refusal = check_rewrite(path, original.bytes(), ctx, success["diff"].str(), Rewrite::anchored))
      return std::move(*refusal);
    // The checker is run on the path, not on the copy in memory, so the write has to come before
    // attach_diagnostics.
    write_bytes(path, working.bytes());
    announce_change(path, op);
    return attach_diagnostics(std::move(success), path);
  }

  const std::string path;
  const Document original;
  Document working;
};

Json first_lines_with(std::string_view text, std::string_view anchor) {
  Json numbers = Json::array();
  const auto lines = line_views(text);
  for (size_t i = 0; i < lines.size() && numbers.size() < reported_occurrences; ++i) {
    if (contains(lines[i], anchor)) numbers.push_back(i + 1);
  }
  return numbers;
}

ToolResult edit_failure(const Document& document, const Edit& edit, const EditOutcome& outcome) {
  if (outcome.status == EditOutcome::Status::not_found) {
    return tool_error(fmt::format("{}.{}", anchor_not_found, edit_anchor_hint(document.text(), edit.old_string)),
                      {{"hint", "Check exact whitespace and indentation"}});
  }
  return tool_error(
      fmt::format(
          "old_string appears {} times (not unique). Use replace_all: true or add more context to make it unique.",
          outcome.count),
      {{"occurrences", outcome.count}, {"first_at_lines", first_lines_with(document.text(), edit.old_string)}});
}

/// Names the edit that failed and those that would apply, so that only the one is corrected.
ToolResult batch_failure(EditedFile& file, std::span<const Edit> edits, size_t failed, const EditOutcome& outcome) {
  // Edits before the failed one have already applied; later ones are tried now, on top of each
  // other. If #2 of four fails and the rest fit, this gives [1, 3, 4]. The trial alters the
  // working copy, so the file must not be saved afterwards.
  Json matching = Json::array();
  for (size_t i = 0; i < edits.size(); ++i) {
    if (i < failed || (i > failed && file.working.apply(edits[i]).applied())) matching.push_back(i + 1);
  }
  std::string error = fmt::format("edit #{}: ", failed + 1);
  if (outcome.status == EditOutcome::Status::ambiguous) {
    error += fmt::format("old_string appears {} times (set replace_all:true or add more context)", outcome.count);
  } else {
    // The hint is searched in the file as it was read, which is still what the disk holds.
    error += fmt::format("{}{}", anchor_not_found, edit_anchor_hint(file.original.text(), edits[failed].old_string));
  }
  if (!matching.empty()) {
    error += fmt::format(" Edits {} match and would apply; re-send the batch with only edit #{} corrected.",
                         matching.dump(), failed + 1);
  }
  return tool_error(error, {{"failed_edit", failed + 1}, {"matching_edits", matching}, {"path", file.path}});
}

}  // namespace

ToolResult fs_edit(const Json& args, ToolCtx& ctx) {
  const Edit edit = edit_from(args);
  if (args["path"].str().empty()) return runtime::missing_argument("path");
  if (edit.old_string == edit.new_string) return tool_error("old_string and new_string are identical");
  if (edit.old_string.empty()) return tool_error("old_string is empty");

  EditedFile file(args, ctx);
  const EditOutcome outcome = file.working.apply(edit);
  if (!outcome.applied()) return edit_failure(file.original, edit, outcome);
  // A looser match is named in the message, so that the caller knows the text replaced was not
  // literally the one it sent.
  if (outcome.strategy != "exact") {
    return file.save(ctx, "edit",
                     tool_ok(fmt::format("Edited {} (fuzzy match: {})", args["path"].str(), outcome.strategy),
                             {{"diff", file.diff()}, {"tool", "fs.edit"}, {"fuzzy", outcome.strategy}}));
  }
  return file.save(
      ctx, "edit",
      tool_ok(
          fmt::format("Replaced {} occurrence(s) in {}", outcome.count, file.path),
          {{"path", file.path}, {"replacements", outcome.count}, {"changed", file.changed()}, {"diff", file.diff()}}));
}

ToolResult fs_multi_edit(const Json& args, ToolCtx& ctx) {
  if (args["path"].str().empty()) return runtime::missing_argument("path");
  if (args["edits"].items().empty()) return tool_error("'edits' must be a non-empty array");
  EditedFile file(args, ctx);

  std::vector<Edit> edits;
  for (const Json& item : args["edits"].items()) {
    // Appended before it is checked, so that the size of the list is the edit's number in the
    // messages. The reference holds only until the next append.
    const Edit& edit = edits.emplace_back(edit_from(item));
    const std::string label = fmt::format("edit #{}", edits.size());
    if (!item.is_object()) return tool_error(label + " is not an object");
    if (edit.old_string == edit.new_string) return tool_error(label + ": old_string equals new_string");
    if (edit.old_string.empty()) return tool_error(label + ": old_string is empty");
  }

  Json applied = Json::array();
  for (size_t i = 0; i < edits.size(); ++i) {
    // Each edit sees the result of those before it: after "a" became "b", the next may anchor on
    // "b". The order given therefore matters, and two edits may cancel out, leaving `changed`
    // false.
    const EditOutcome outcome = file.working.apply(edits[i]);
    if (!outcome.applied()) return batch_failure(file, edits, i, outcome);
    applied.push_back(Json::object({{"index", i + 1}, {"replacements", outcome.count}, {"match", outcome.strategy}}));
  }
  return file.save(
      ctx, "multi_edit",
      tool_ok(fmt::format("Applied {} edits to {}", edits.size(), file.path),
              {{"path", file.path}, {"edits_applied", applied}, {"changed", file.changed()}, {"diff", file.diff()}}));
}

}  // namespace qorvane::tools
