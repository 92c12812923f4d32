#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "labs/records.hpp"

/// Evolution Lab: ideas grown into candidate extensions or project command and loop files, tested in a
/// child process and activated only by the user. Everything lies under `.qorvane/evolution-lab/` as JSON
/// records, which are kept whole so that fields this version does not know survive a rewrite.
namespace qorvane::labs::evolution {

/// The lab root in force on this thread: the bound one, else the project's.
Path project_root();

/// Binds this thread to another lab root until it ends; an empty root keeps the binding in force.
class ProjectScope : public RootScope {
 public:
  explicit ProjectScope(const std::string& root);
};

/// Serialises the lab's writers in this process.
std::recursive_mutex& lab_lock();
using LabGuard = std::lock_guard<std::recursive_mutex>;

Path branches_dir();
Path candidates_dir();
Path runs_dir();
Path profiles_dir();
Path backups_dir();
Path history_file();
/// The live place of a project extension, whatever root is bound.
Path extensions_dir();
/// The live `commands.py` or `loop.py` of the project, by target type.
Path legacy_target(std::string_view type);

/// Ids and names of branches, candidates, runs and profiles.
inline bool is_valid_id(std::string_view id) { return is_safe_id(id); }
/// A relative path without `..`, as a candidate's file may name.
bool is_safe_relative_path(std::string_view path);
Json read_state();
void write_state(const Json& state);

/// What this account approved or saw pass, kept in the account and never in the project, whose files a
/// clone brings along.
Json remembered(const std::string& key);
void remember(const std::string& key, Json value);

// Branches.
Json create_branch(std::string_view description, std::string_view intent = {});
/// Null when absent; without an id, the active branch.
Json read_branch(std::string_view id = {});
Outcome set_active_branch(const std::string& id);
/// Null when the branch does not exist.
Json update_branch(const std::string& id, const Json& fields);
Json add_branch_note(const std::string& id, std::string_view content, std::string_view kind = "user");
/// Newest first.
std::vector<Json> list_branches();

// Candidates.
struct Draft {
  std::string branch_id;
  std::string title;
  std::string target_type;
  std::string name;
  Json files = Json::array();  ///< {path, operation, content}
  std::string description;
  Json dependencies = Json::array();
  Json tests = Json::array();
};
/// Checks, stores and returns the candidate. Throws ValueError with the reason; nothing is written then.
Json draft_candidate(const Draft& draft);
/// Null when absent; without an id, the active branch's candidate.
Json read_candidate(std::string_view id = {});
void write_candidate(Json candidate);
/// Newest first.
std::vector<Json> list_candidates();
std::string active_candidate_id();
/// SHA-256 of its target, name, files and dependencies: what a test holds for.
std::string candidate_digest(const Json& candidate);
/// Its newest run passed, for the digest it has now.
bool has_current_pass(const Json& candidate);

struct TestOutcome {
  bool passed = false;
  std::string summary;
  Json run;  ///< null when the candidate is missing
};
/// Runs the candidate, and the live code it would replace, in child processes. Throws for I/O errors, and
/// ValueError when the private-file rules forbid running code.
TestOutcome test_candidate(const std::string& id);

// Profiles.
Json ensure_default_profile();
Json get_active_profile();
void write_profile(Json profile);
/// In name order, each with `active`.
std::vector<Json> list_profiles();
Outcome create_profile(const std::string& name, const Strings& candidate_ids);

/// The designer's task. Throws ValueError for a missing branch.
std::string build_design_task(const std::string& branch_id, std::string_view feedback = {});

}  // namespace qorvane::labs::evolution
