#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/json.hpp"

/// The candidate files of the optimiser, shared by template candidates, skill patches and packs.
namespace qorvane::labs::prompt_opt {

/// Guards the optimisation state and every apply and discard.
std::recursive_mutex& module_lock();
Path candidates_dir();
Path candidate_file(std::string_view id, std::string_view suffix = ".md");
/// A new candidate or feedback id, sortable by time.
std::string new_id();
/// False for an id that could name a path outside the candidates.
bool names_candidate(std::string_view id);
/// The first 16 hex digits of the text's SHA-256.
std::string short_hash(std::string_view text);
/// A front matter value kept on its one line.
std::string one_line(std::string_view value);
/// The front matter keys and `body`; `patch` is read from the "## Patch" section only.
Json parse_candidate(const std::string& text);
/// Rewrites one front matter line, or adds it; errors are ignored.
void update_field(std::string_view id, std::string_view key, std::string_view value);
/// Removes every block between the two tags, leaving one blank line where each stood.
std::string strip_blocks(std::string_view text, std::string_view open_tag, std::string_view close_tag);

}  // namespace qorvane::labs::prompt_opt
