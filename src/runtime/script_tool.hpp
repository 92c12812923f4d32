#pragma once

#include <optional>

#include "runtime/tool.hpp"
#include "script/value.hpp"

namespace qorvane::runtime {

/// The tool that a Python `tools.Tool` describes; no value for any other object. Name, description,
/// schema, capabilities and handler are filled in; source and trust are for the caller to set.
std::optional<Tool> tool_from_script(const script::Value& record);

}  // namespace qorvane::runtime
