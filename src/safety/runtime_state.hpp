#pragma once

#include <string_view>

#include "base/files.hpp"

/// Recognises writes to the program's own home, which holds the policy and the approvals.
namespace qorvane::safety {

bool is_runtime_state_path(const Path& path);
bool is_policy_config_path(const Path& path);
/// The policy, the trust and the private-file rules, the provider keys and the sign-in: files that
/// only the program itself changes, and that no standing approval lets the model write.
bool is_guarded_store_path(const Path& path);
/// Whether the command redirects into, moves, copies or edits something there. Reading is free, and
/// deleting has a tier of its own. An empty `cwd` is the process's.
bool is_runtime_state_mutation(std::string_view command, const Path& cwd = {});
/// As `is_runtime_state_mutation`, for the guarded stores alone.
bool writes_guarded_store(std::string_view command, const Path& cwd = {});

}  // namespace qorvane::safety
