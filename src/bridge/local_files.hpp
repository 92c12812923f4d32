#pragma once

#include <string_view>

#include "base/files.hpp"
#include "bridge/web_request.hpp"

namespace qorvane::bridge {

/// The bridge's name among the writers of the workspace.
inline constexpr std::string_view bridge_actor = "ombrel:bridge";

/// Answers a request under `/api/local-fs/`: the workspace file API, confined to `root`, under the
/// private-file rules, and coordinated with the agent's own reads and writes. False for another path.
bool serve_local_files(WebRequest& web, const Path& root);

}  // namespace qorvane::bridge
