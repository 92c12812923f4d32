#pragma once

#include <string>
#include <string_view>

#include "runtime/tool.hpp"

namespace qorvane::engine {

/// A tool's result as the one text that the model reads, in at most `max_chars` characters unless the
/// result brings a size of its own. A file read stays one run of lines; all else loses its middle.
std::string format_tool_result_for_loop(std::string_view tool_name, const runtime::ToolResult& result,
                                        int64_t max_chars);

/// A result without `ok` counts as a success.
inline bool succeeded(const runtime::ToolResult& result) { return !result.has("ok") || result["ok"].truthy(); }

}  // namespace qorvane::engine
