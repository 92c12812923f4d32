#pragma once

#include <string>
#include <string_view>

#include "runtime/tool.hpp"

namespace qorvane::engine {

/// A tool's result as the one text that the model reads, in at most `max_chars` characters unless the
/// result brings a size of its own. A file read stays one run of lines; all else loses its middle.
std::string format_tool_result_for_loop(std::string_view tool_name, const runtime::ToolResult& result,
                                        int64_t max_chars);

/// A read's reference without the lines that did not fit into `text`, its formatted result: the model
/// does not hold those, and must not be refused them.
Json shown_read_ref(Json read_ref, std::string_view text);

/// A result without `ok` counts as a success.
inline bool succeeded(const runtime::ToolResult& result) { return !result.has("ok") || result["ok"].truthy(); }

}  // namespace qorvane::engine
