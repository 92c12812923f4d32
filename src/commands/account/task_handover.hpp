#pragma once

#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "commands/repl_context.hpp"

/// How a task enters another account: accepting a handoff, or adopting a session saved before accounts existed.
/// Either way the source is never written, and the new session, owned by this account, becomes the current one.
namespace qorvane::commands {

/// True when the received session became current. Prints what it did; throws HandoffError and AccountError.
bool accept_handoff(ReplContext& repl, const std::string& handoff_id, const Path& cwd);
/// The adoptable sessions of the directory in the root home, newest first.
std::vector<Json> legacy_tasks(const Path& cwd);
/// True when the copy became current. Throws AccountError.
bool adopt_legacy(ReplContext& repl, const std::string& source_id, const Path& cwd);

}  // namespace qorvane::commands
