#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "base/files.hpp"
#include "base/text.hpp"

/// The project directory, `.qorvane` under the working directory.
namespace qorvane::foundation {

inline constexpr std::string_view project_dir_name = ".qorvane";
inline constexpr std::string_view cwd_cli_prop = "cli.prop";
inline constexpr std::string_view cwd_memory = "memory.json";
inline constexpr std::string_view cwd_commands = "commands.py";
inline constexpr std::string_view cwd_loop = "loop.py";
inline constexpr std::string_view cwd_rules = "rules.json";
/// The files that a new project starts with.
inline constexpr std::array all_cwd_files{cwd_cli_prop, cwd_memory, cwd_commands, cwd_loop};
/// The names they once had directly in the working directory, each with its present one.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> old_cwd_files{{
    {".cli.prop", cwd_cli_prop},
    {".ombrel", cwd_memory},
    {".extra_command.py", cwd_commands},
    {".loop_command.py", cwd_loop},
}};

struct LiveCwd {
  Path directory;    ///< empty only when no directory at all can be entered
  Path left_behind;  ///< the deleted directory; empty when there was nothing to recover from
};
/// The working directory. When it was deleted, moves the process to the nearest one that survives.
LiveCwd ensure_live_cwd(const Path& fallback = {});
Path live_cwd(const Path& fallback = {});

/// These create nothing.
inline Path project_dir() { return live_cwd() / project_dir_name; }
inline Path project_file(std::string_view name) { return project_dir() / name; }
inline Path extensions_dir() { return project_file("extensions"); }

/// Creates the project directory, owner-only. Throws OsError.
Path ensure_project_dir();

}  // namespace qorvane::foundation

namespace qorvane::foundation {

/// Makes `.qorvane/<folder>/` committable in a project whose `.gitignore` ignores `.qorvane` wholesale: appends the
/// note's comment lines, the un-ignore pair (once for every folder) and `!.qorvane/<folder>/`. Best effort: false
/// when nothing was changed, also when the file cannot be read or written. Never creates a `.gitignore`.
bool ensure_project_path_committable(const Path& project, std::string_view folder, const Strings& note);

}  // namespace qorvane::foundation
