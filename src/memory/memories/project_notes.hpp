#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"

/// `.qorvane/memory.json`: the older, hand-edited list of notes on a project. A private file reads as empty.
namespace qorvane::memory {

struct ProjectNote {
  std::string id;
  std::string content;
};

struct ProjectNotes {
  std::vector<ProjectNote> entries;  ///< those that are well-formed
  Strings errors;
};
Path project_notes_path();
/// The strict reading, for the user.
ProjectNotes load_project_memory_entries();
/// The lenient reading, for the model: text that is no JSON array is one note.
std::vector<ProjectNote> read_project_notes();

/// "[id] content" for each, or "(empty)".
std::string format_project_notes(const std::vector<ProjectNote>& notes);
/// Summaries of the `limit` notes that share most words with the query; empty when none shares any.
std::string relevant_project_notes(std::string_view query, const std::vector<ProjectNote>& notes, size_t limit);

}  // namespace qorvane::memory
