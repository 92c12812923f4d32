/*
 * Works out where the program's files live and ties those places to one account for the life of
 * the process. One locked Binding holds the choice: configure_account sets it, the first
 * account_path call fixes it, and from then on another account is refused. assert_account_write
 * checks a destination against the same choice, while ensure_home creates the directories and
 * narrows the modes of private files. Both need an account to be configured for the paths they
 * protect.
 */
#include "foundation/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "base/env.hpp"
#include "base/file_mode.hpp"
#include "base/hash.hpp"
#include "base/locked.hpp"
#include "base/text.hpp"

namespace qorvane::foundation {
namespace {

using enum AccountPath;

// Serves two purposes: below looks up a path by its enumerator, and is_managed compares the first
// component of a path with these strings. Nested entries such as "memory/MEMORY.md" are covered
// there by their parent "memory". `home` has no row, so below returns the directory itself for it.
constexpr std::pair<AccountPath, std::string_view> relative_paths[] = {
    {config_file, "config.json"},
    {session_file, "session.json"},
    {history_file, "history"},
    {policy_file, "policy.json"},
    {audit_file, "audit.log"},
    {hooks_file, "hooks.json"},
    {python_hooks_file, "hooks.py"},
    {mcp_file, "mcp.json"},
    {backends_file, "backends.json"},
    {model_providers_file, "model_providers.json"},
    {model_keys_file, "model_keys.json"},
    {trust_file, "trust.json"},
    {tasks_file, "tasks.json"},
    {messages_read_file, "messages_read.json"},
    {interactive_commands_file, "interactive_commands.json"},
    {memory_dir, "memory"},
    {memory_index, "memory/MEMORY.md"},
    {plans_dir, "plans"},
    {plans_state, "plans/_state.json"},
    {agents_dir, "agents"},
    {sessions_dir, "sessions"},
    {training_dir, "training"},
    {training_local_db, "training/local.sqlite3"},
    {prompts_dir, "prompts"},
    {prompt_candidates_dir, "prompts/candidates"},
    {prompt_feedback_log, "prompts/feedback.jsonl"},
    {prompt_opt_state, "prompts/_state.json"},
};

/// Account data whose paths other areas build from the home.
constexpr std::string_view further_managed_names[] = {"cookies.json",
                                                      "branches.json",
                                                      "messages.json",
                                                      "checkpoints.json",
                                                      "model_windows.json",
                                                      "markdown_theme.json",
                                                      "search_engines.json",
                                                      "run",
                                                      "usage",
                                                      "models",
                                                      "processes",
                                                      "enterprise",
                                                      "extensions",
                                                      "identities",
                                                      "accounts"};

struct Binding {
  Path home;
  std::string user_id;
  // Set once an account, or the anonymous profile, has been chosen; the choice may still change.
  bool configured = false;
  // Set once a path has been handed out; a change of account after that would split one process's
  // data over two homes.
  bool bound = false;
};

// Returns the held lock, so a caller that reads and then changes the state must keep the result in
// a variable. The initial home is the root even while nothing is configured.
auto binding() {
  static Locked<Binding> state(
      Binding{.home = root_home(), .configured = env::get("QORVANE_ACCOUNT_MODE") == "anonymous"});
  return state.lock();
}

Path below(const Path& directory, AccountPath name) {
  for (const auto& [known, relative] : relative_paths) {
    if (known == name) return directory / relative;
  }
  return directory;
}

// Decides by the first component below the root. "<root>/memory/a.md" gives "memory" and is
// managed; "<root>/skills/x" gives "skills", which is in neither table, because skills are shared
// by all accounts. The root itself is not managed. "accounts" is listed, so anything inside a
// profile counts.
bool is_managed(const Path& path, const Path& root) {
  if (!is_within(path, root) || path == root) return false;
  const std::string first = *relative_path(path, root).begin();
  return has_item(further_managed_names, first) ||
         std::ranges::any_of(relative_paths, [&](const auto& entry) { return entry.second == first; });
}

void require_own_home(const Path& directory) {
  // Links are resolved first, so the owner of the real directory is the one that counts.
  const Path resolved = real_path(directory);
  struct stat info{};
  // A failed stat passes, which lets a home that does not exist yet be created. A home owned by
  // root is accepted too.
  if (::stat(resolved.c_str(), &info) != 0 || info.st_uid == ::getuid() || info.st_uid == 0) return;
  write_all(STDERR_FILENO,
            fmt::format("[paths] WARNING: QORVANE_HOME resolves to {} (uid={}), not owned by you (uid={}); "
                        "refusing to use it.\n",
                        resolved.string(), info.st_uid, ::getuid()));
  throw Error(
      fmt::format("QORVANE_HOME ({}) resolves to a directory not owned by the current user; refusing to write "
                  "secrets there. Set QORVANE_HOME to a safe path or fix ownership.",
                  directory.string()));
}

void make_private_dir(const Path& directory) {
  make_dirs(directory, 0700);
  // The mode given at creation does nothing for a directory that already exists, so it is set
  // again here.
  set_mode(directory, 0700);
}

}  // namespace

const Path& root_home() {
  static const Path root = [] {
    const std::optional<std::string> given = env::find("QORVANE_HOME");
    // With QORVANE_HOME=data and a start in /work, the home becomes /work/data, and that absolute
    // form is put back into the environment below.
    Path home = absolute_path(expand_user(given.value_or("~/.qorvane")));
    // Children start in other folders: a relative home would name another one for each of them.
    if (given && *given != home.string()) env::set("QORVANE_HOME", home.string());
    return home;
  }();
  return root;
}

// Hashing turns an id of any length and with any characters, slashes included, into one folder
// name of fixed length.
Path account_home(const Path& root, std::string_view user_id) { return root / "accounts" / sha256_hex(user_id); }

void configure_account(std::string_view user_id) {
  const std::string id = trim(user_id);
  const auto state = binding();
  // Once bound to "a", a second call with "a" or " a " passes and one with "b" throws. The
  // anonymous profile is the empty id, so after it is bound a named account is refused as well.
  if (state->bound && id != state->user_id) {
    throw AccountSelectionError("Runtime stores already belong to another profile; restart to change accounts");
  }
  state->home = id.empty() ? root_home() : account_home(root_home(), id);
  state->user_id = id;
  state->configured = true;
}

void require_account_selected() {
  if (binding()->configured) return;
  throw AccountSelectionError(
      "Account paths are not initialized. Call paths.configure_account(user_id) before importing runtime stores, or "
      "configure_account('') for an anonymous backend.");
}

Path account_path(AccountPath name) {
  // This check takes the lock for itself and releases it before the next line takes it again.
  require_account_selected();
  const auto state = binding();
  state->bound = true;
  return below(state->home, name);
}

Path active_home() { return binding()->home; }

std::string account_user_id() { return binding()->user_id; }

void assert_account_write(const Path& path) {
  const Path written = absolute_path(expand_user(path.native()));
  const Path resolved = real_path(written);
  // Both forms are tested: the path as written catches a managed name that is a link to somewhere
  // else, and the resolved one catches an outside link that leads into the home. Paths that are
  // neither need no account.
  if (!is_managed(written, root_home()) && !is_managed(resolved, real_path(root_home()))) return;
  require_account_selected();
  // With a named account selected, "<root>/config.json" is managed but lies outside
  // "<root>/accounts/<hash>", so it throws. A managed name whose link leads out of the active home
  // fails here too.
  if (!is_within(resolved, real_path(active_home()))) {
    throw AccountSelectionError("User-data destination is outside the selected account profile");
  }
}

void ensure_home() {
  require_account_selected();
  // Read through active_home and below, not account_path, so that preparing the home does not bind
  // the account and configure_account may still follow.
  const Path directory = active_home();
  // Must stay ahead of the calls that create or change anything in the home.
  require_own_home(directory);
  make_private_dir(directory);
  make_private_dir(skills_dir());
  for (const auto name : {memory_dir, plans_dir, agents_dir, sessions_dir, prompts_dir, prompt_candidates_dir}) {
    make_private_dir(below(directory, name));
  }
  // Creates none of these files. The result is dropped, so a link or another user's file is left
  // as it is and does not stop the start.
  for (const auto name : {mcp_file, backends_file, trust_file, interactive_commands_file, messages_read_file,
                          model_providers_file, model_keys_file}) {
    ensure_private_file(below(directory, name));
  }
}

bool ensure_private_file(const Path& path) {
  struct stat info{};
  // Only a missing file counts as fine; any other failure, such as a parent that may not be
  // searched, gives false.
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid()) return false;
  // The mask includes the set-id and sticky bits, so those are cleared as well. A file at 0644 is
  // changed to 0600; one already at 0600 costs no chmod.
  return (info.st_mode & 07777) == 0600 || ::chmod(path.c_str(), 0600) == 0;
}

}  // namespace qorvane::foundation
