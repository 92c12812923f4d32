#pragma once

#include <string>
#include <string_view>

#include "base/files.hpp"

/// The shapes of command that the policy treats in tiers of their own, whatever its rule lists say.
/// Each judges one spelling of a command (see `effective_commands`), runs nothing, and answers true
/// for a text too hostile to match. An empty `cwd` is the process's.
namespace qorvane::safety {

/// Trimmed, and without the `parent(...)` wrappers that ask the parent process to run it.
std::string unwrap_parent(std::string_view command);
/// As `unwrap_parent`, and without a leading `sudo` and its options.
std::string unwrap_sudo(std::string_view command);

bool is_delete_command(std::string_view command);
/// Git that loses work or rewrites what others have; commits and merges only add.
bool is_destructive_git_command(std::string_view command);
/// Why no standing approval, such as `--yes`, may answer for a line; `none` when one may.
enum class AlwaysAsks {
  none,
  deletes,
  destructive_git,
  unresolved,
  guarded_store,
  starts_this_program,
  schedules,
  credential
};
AlwaysAsks always_asks(std::string_view command);
/// A deleting `find` that starts at a shared temporary directory and so can select that itself.
bool is_unsafe_shared_temp_cleanup(std::string_view command);
bool names_credential_material(std::string_view command);
/// The reason of the policy's verdict on a command that reads credential material, by which a caller
/// knows that no standing approval answers for it.
inline constexpr std::string_view credential_access_reason =
    "touches credential material (keys, cookies, tokens or a credential store) — always asks, in audit and enforce "
    "modes alike";
/// Starts an instance of this program for more than its version or its help: whatever drives that
/// instance could use the commands that change its guarded stores, so it counts as a write to them.
bool starts_this_program(std::string_view command);
/// Hands work to a scheduler that runs it later, outside this program and below none of its processes: `at`,
/// `batch`, `crontab`, `systemd-run`, or a user unit started or enabled. The guard of the stores cannot follow
/// what such a job writes, so it counts as a widening of what the model may do.
bool schedules_work_elsewhere(std::string_view command);
inline constexpr std::string_view schedules_reason =
    "command schedules work that runs later outside qorvane-cli (at, batch, crontab, systemd-run or a user unit); "
    "always requires approval (audit and enforce modes alike)";
/// A file or folder of credential material (a key, a token, a credential store), by its name.
bool is_credential_path(const Path& path);
/// Credential material and a network client in one command.
bool is_credential_exfiltration(std::string_view command);
/// A recursive walk without a depth bound, outside the working directory.
bool is_unbounded_recursion(std::string_view command, const Path& cwd = {});

}  // namespace qorvane::safety
