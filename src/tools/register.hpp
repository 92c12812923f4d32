#pragma once

namespace qorvane::tools {

/// Registers the `fs.*` tools.
void register_file_tools();
/// Registers `tool.search`.
void register_discovery_tools();

}  // namespace qorvane::tools
