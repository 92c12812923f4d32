#pragma once

#include <string>

#include "base/files.hpp"
#include "base/json.hpp"

/// A portable, inert copy of a signed-in user's running task, with secrets removed, that another account continues
/// as a new session of its own. Receiving one never runs anything: it only becomes a resume record.
namespace qorvane::sessions::task_handoff {

inline constexpr size_t max_bytes = 2'097'152;

/// A deep copy without secret-named keys, and with the secrets (keys, tokens, private keys) inside texts replaced by
/// their placeholders. Only those three types are scanned for, so that a secret inside what looks like an address
/// or an e-mail is still found.
Json scrub(const Json& value);
/// A copy of the checkpoint when it is valid; else throws ValueError with the first rule it breaks.
Json validate(const Json& checkpoint);
/// Throws ValueError.
Json capture(const Json& state, const Json& history, const Json& tasks, const std::string& user_id,
             const std::string& older_summary = {}, const Json& rules = {});
/// The resume record of a received envelope for the account `user_id`. Throws ValueError.
Json continuation(const Json& envelope, const std::string& user_id, const std::string& cwd,
                  const std::string& agent_id = "primary");
/// The id the receiving account's session gets: one account accepting one envelope always gets the same one.
std::string received_session_id(const std::string& user_id, const std::string& envelope_id);

}  // namespace qorvane::sessions::task_handoff
