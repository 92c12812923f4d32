#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "bridge/web_request.hpp"

namespace qorvane::bridge {

/// The bridge's name among the writers of the workspace.
inline constexpr std::string_view bridge_actor = "ombrel:bridge";

/// Inside the workspace `root`, links and ".." resolved, or nothing. Without `follow_leaf`, a final link
/// is addressed itself.
std::optional<Path> contain_path(const Path& root, const std::string& given, bool follow_leaf = true);

/// Answers a request under `/api/local-fs/`: the workspace file API, confined to `root`, under the
/// private-file rules, and coordinated with the agent's own reads and writes. False for another path.
bool serve_local_files(WebRequest& web, const Path& root);

}  // namespace qorvane::bridge
