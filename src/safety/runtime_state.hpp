#pragma once

#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/files.hpp"

/// Recognises writes to the program's own home, which holds the policy and the approvals.
namespace qorvane::safety {

bool is_runtime_state_path(const Path& path);
bool is_policy_config_path(const Path& path);
/// The stores that confer authority (the home's table of what each file confers, the private-file
/// rules and the project's modes): files that only the program itself changes, and that no standing
/// approval lets the model write. A name under the home that the table does not know is guarded.
bool is_guarded_store_path(const Path& path);
/// What is at stake in a change of a guarded store, as the rest of a sentence; no value for any other
/// path.
std::optional<std::string_view> guarded_store_stake(const Path& path);
inline constexpr std::string_view private_rules_stake = "keeps private files from the agent";
/// For a change that names no one store.
inline constexpr std::string_view guarded_stores_stake =
    "may change the policy, the trust, a key, the sign-in or where requests go";
/// What the person's shells and logins run by themselves: the start files of their shells, and the folders from
/// which a login starts programs (user units, autostart entries). Written, they run code later and outside this
/// program, so they count among the guarded stores.
struct StartPlaces {
  std::vector<Path> files;
  std::vector<Path> folders;
  /// Files that other programs read as they start (git's, ssh's), among `files`, with what each decides.
  std::map<Path, std::string> stakes;
  /// Folders whose files other programs run as they start (an editor's plugins), among `folders`, with what each
  /// decides.
  std::map<Path, std::string> folder_stakes;
  /// The user site folders of the interpreter, with what their start files decide. Only those files of theirs
  /// count (`is_python_start_file`): the packages beside them run only when a program imports them.
  std::map<Path, std::string> python_sites;
  /// The folders of the home that the person's PATH searches (those a login puts first, and those it names), in
  /// which a program of the same name as one found later in PATH would run in its place. Only such names count
  /// (`shadows_a_program`): a new program there stands in for nothing.
  std::vector<Path> program_folders;
};
/// Whether an interpreter runs the file by itself as it starts, wherever it lies: a `.pth` file (a line of it
/// that imports runs) or a customize module.
bool is_python_start_file(const Path& path);
/// Whether a program of that name lies in a folder of PATH that comes after the file's own folder (after all of
/// them, for a folder that PATH does not name yet), so that the file would run where the person asked for it; or
/// this program itself runs one of that name, so that the file would run where it asks for one.
bool shadows_a_program(const Path& path);
inline constexpr std::string_view program_folders_stake =
    "decides which program runs when the person or this program names one";
inline constexpr std::string_view scheduled_jobs_stake = "runs its jobs later, outside every call of the agent's";
/// Whether an interpreter runs the file by itself as it starts, wherever it lies: a `.pth` file (a line of it
/// that imports runs) or a customize module.
bool is_python_start_file(const Path& path);
const StartPlaces& start_places();
inline constexpr std::string_view start_places_stake = "the next shell or login runs by itself";
/// Whether the command redirects into, moves, copies or edits something there. Reading is free, and
/// deleting has a tier of its own. An empty `cwd` is the process's.
bool is_runtime_state_mutation(std::string_view command, const Path& cwd = {});
/// As `is_runtime_state_mutation`, for the guarded stores alone.
bool writes_guarded_store(std::string_view command, const Path& cwd = {});
/// What is at stake in the first guarded store that the command writes; no value when it writes none.
std::optional<std::string_view> guarded_store_written(std::string_view command, const Path& cwd = {});

/// Both answers above, from one reading of the command.
struct StateWrites {
  bool runtime_state = false;
  std::optional<std::string_view> guarded_store;
};
StateWrites state_writes(std::string_view command, const Path& cwd = {});

}  // namespace qorvane::safety
