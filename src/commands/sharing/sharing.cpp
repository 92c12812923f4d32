/*
 * Turns a sign-in record into the two things the sharing commands need: a storage client, and a
 * name to sign events with. Only the client insists on a user id; the name falls back step by
 * step.
 */
#include "commands/sharing/sharing.hpp"

#include "base/env.hpp"
#include "base/git.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"

namespace qorvane::commands::sharing {

bridge::storage::SharedStorage storage_client(const Json& sign_in) {
  if (sign_in["userId"].text().empty())
    throw bridge::storage::SharedStorageError("Not signed in. Run /login — shared storage is per Qorvane account.");
  return bridge::storage::SharedStorage(gateway::get_backend_profile(), sign_in);
}

std::string handoff_actor(const Json& sign_in) {
  // The first value that is not blank wins, and it is returned trimmed.
  for (const std::string& name : {foundation::account_user_id(), sign_in["userId"].text(), sign_in["userName"].text(),
                                  sign_in["userEmail"].text()})
    if (!trim(name).empty()) return trim(name);
  // Git is started only when the account and sign-in give nothing, and for at most five seconds.
  const GitResult git = run_git(foundation::live_cwd(), {"config", "user.name"}, {.timeout = 5s});
  if (git.ok && !trim(git.out).empty()) return trim(git.out);
  return or_default(trim(env::get("USER")), "unknown");
}

}  // namespace qorvane::commands::sharing
