/*
 * Reads the project's notes file in two ways and renders notes as text. The strict reading
 * collects an error for each malformed entry, while the lenient one makes notes of whatever it
 * finds. Both start from the same guarded read, which gives empty text for an absent, private or
 * unreadable file, so callers cannot tell these apart. Notes are matched to a query by counting
 * shared terms.
 */
#include "memory/memories/project_notes.hpp"

#include <ranges>

#include "base/json.hpp"
#include "base/regex.hpp"
#include "base/sort.hpp"
#include "base/terms.hpp"
#include "base/utf8.hpp"
#include "foundation/project.hpp"
#include "memory/guarded_files.hpp"

namespace qorvane::memory {
namespace {

constexpr size_t summary_chars = 240;

std::string file_text() {
  const Path path = project_notes_path();
  // Most projects have none, and a file that is not there has nothing to guard.
  if (!path_exists(path)) return "";
  return may_read(path) ? read_text(path).value_or("") : "";
}

std::string_view kind_of(const Json& value) {
  if (value.is_string()) return "str";
  if (value.is_number()) return value.is_int() ? "int" : "float";
  if (value.is_bool()) return "bool";
  // fault_of asks only about values that are not objects, so null is what remains here.
  return value.is_array() ? "list" : "null";
}

/// Empty for a well-formed entry.
std::string fault_of(const Json& entry) {
  if (!entry.is_object()) return fmt::format("must be an object, got {}.", kind_of(entry));
  if (!entry.has("id") || !entry.has("content")) return "must contain id and content fields.";
  return entry["content"].is_string() ? "" : "content must be a string.";
}

// A lone letter or digit gives no term. Ideographs never match the word pattern, so they are added
// as character pairs.
Terms terms_of(std::string_view text) {
  static const Regex word("[a-z0-9_-]{2,}");
  const Strings words = word.find_texts(case_fold(text));
  Terms terms(words.begin(), words.end());
  add_character_pairs(terms, join(ideograph_runs(text), ""));
  return terms;
}

}  // namespace

Path project_notes_path() { return foundation::project_file(foundation::cwd_memory); }

ProjectNotes load_project_memory_entries() {
  const std::string text = file_text();
  if (is_blank(text)) return {};
  Json root;
  try {
    root = Json::parse(text);
  } catch (const JsonError& error) {
    static const Regex position(R"(: line (\d+) column (\d+))");
    return {.errors = {position.replace(error.what(), " at line $1, column $2: syntax error")}};
  }
  if (!root.is_array()) return {.errors = {"Root value must be a JSON array."}};
  ProjectNotes notes;
  for (size_t index = 0; index < root.size(); ++index) {
    const Json& entry = root[index];
    if (const std::string fault = fault_of(entry); !fault.empty()) {
      // Entries are numbered from 1 for the user, and a bad one does not stop the reading: "Entry
      // 2 must be an object, got list."
      notes.errors.push_back(fmt::format("Entry {} {}", index + 1, fault));
    } else {
      notes.entries.push_back({entry["id"].text(), entry["content"].str()});
    }
  }
  return notes;
}

std::vector<ProjectNote> read_project_notes() {
  const std::string text = trim(file_text());
  if (text.empty()) return {};
  const auto root = Json::try_parse(text);
  if (!root || !root->is_array()) return {{"1", text}};
  std::vector<ProjectNote> notes;
  for (const Json& entry : root->items()) {
    notes.push_back({or_default(entry["id"].text(), "?"), entry.is_object() ? entry["content"].text() : entry.text()});
  }
  return notes;
}

std::string format_project_notes(const std::vector<ProjectNote>& notes) {
  Strings lines;
  for (const auto& [id, content] : notes) lines.push_back(fmt::format("[{}] {}", id, content));
  return or_default(join(lines, "\n"), "(empty)");
}

std::string relevant_project_notes(std::string_view query, const std::vector<ProjectNote>& notes, size_t limit) {
  if (notes.empty()) return {};
  const Terms wanted = terms_of(query);
  // The pointers lead into `notes`, which outlives this call.
  std::vector<std::pair<size_t, const ProjectNote*>> matches;
  for (const ProjectNote& note : notes) {
    if (const size_t shared = count_shared(terms_of(note.content), wanted)) matches.emplace_back(shared, &note);
  }
  if (matches.empty()) return {};
  // The count is made signed before it is negated, because an unsigned one would wrap. Ties go by
  // id compared as text, so "10" comes before "2".
  stable_sort_by(matches,
                 [](const auto& match) { return std::pair(-static_cast<int64_t>(match.first), match.second->id); });
  std::string block = "Relevant legacy project-memory summaries:";
  // A limit of 0 still shows one note.
  for (const auto& [shared, note] : matches | std::views::take(std::max<size_t>(limit, 1))) {
    block += fmt::format("\n- [{}] {}", note->id, first_chars(collapse_spaces(note->content), summary_chars));
  }
  return block;
}

}  // namespace qorvane::memory
