#pragma once

#include "runtime/tool.hpp"

/// The installed formatter and checker for a file's type, picked from the shipped registries.
/// One that is missing, fails to start or takes too long is passed over.
namespace qorvane::tools {

/// Formats the file in place, unless `auto_format` is off. True when a formatter ran.
bool run_formatter(const Path& path);

/// The successful result of a change, with what the checker finds wrong in the file added to it.
runtime::ToolResult attach_diagnostics(runtime::ToolResult result, const Path& path);

}  // namespace qorvane::tools
