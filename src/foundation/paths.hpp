#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/files.hpp"

/// Where the program's own files live, and the binding of those places to one account.
///
/// The layout is first unconfigured, then configured (`configure_account` may still move it), and
/// bound from the first `account_path` on. A process restarts to change accounts.
namespace qorvane::foundation {

QORVANE_ERROR(AccountSelectionError, Error);

/// The files and directories that each account has for itself.
enum class AccountPath {
  home,  ///< the active home itself, for the names that their owners add
  config_file,
  session_file,
  history_file,
  policy_file,
  audit_file,
  hooks_file,
  python_hooks_file,
  mcp_file,
  backends_file,
  model_providers_file,
  model_keys_file,
  trust_file,
  tasks_file,
  messages_read_file,
  interactive_commands_file,
  memory_dir,
  memory_index,
  plans_dir,
  plans_state,
  agents_dir,
  sessions_dir,
  training_dir,
  training_local_db,
  prompts_dir,
  prompt_candidates_dir,
  prompt_feedback_log,
  prompt_opt_state,
};

/// `$QORVANE_HOME`, else `~/.qorvane`. Fixed at first use.
const Path& root_home();
/// These four are shared by all accounts.
inline Path skills_dir() { return root_home() / "skills"; }
inline Path instances_dir() { return root_home() / "instances"; }
inline Path writes_dir() { return root_home() / "writes"; }
inline Path session_locks_dir() { return root_home() / "session_locks"; }
/// `<root>/accounts/<SHA-256 of the id>`. The id must be trimmed and not empty.
Path account_home(const Path& root, std::string_view user_id);

/// Points the account paths at that user's profile, or at the root for an empty id (the anonymous
/// profile, which `QORVANE_ACCOUNT_MODE=anonymous` selects from the start). Throws
/// AccountSelectionError when they are bound to another one.
void configure_account(std::string_view user_id);
/// Throws AccountSelectionError until an account is configured.
void require_account_selected();
/// Binds the layout. Throws AccountSelectionError until an account is configured.
Path account_path(AccountPath name);
/// The selected account's home, the root until there is one. Binds nothing.
Path active_home();
/// Empty for the anonymous profile.
std::string account_user_id();
/// The extensions that apply in every working directory of the account.
inline Path global_extensions_dir() { return active_home() / "extensions"; }

/// Throws AccountSelectionError for a write into an account store before an account is chosen, or
/// into the store of another one.
void assert_account_write(const Path& path);
/// Creates the active home with its standard directories and tightens its private files. Throws
/// when it belongs to another user.
void ensure_home();
/// True when the file is absent or now owner-only. A link, dangling or not, and another user's file
/// give false: treat them as absent and do not write through them.
bool ensure_private_file(const Path& path);

}  // namespace qorvane::foundation
