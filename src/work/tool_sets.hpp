#pragma once

#include "base/data.hpp"
#include "base/text.hpp"

namespace qorvane::work {

/// One of the shipped lists of tool names that modes, plan mode and phases are made of.
inline const Json& tool_set(std::string_view name) { return data_json("work/tool_sets.json")[name]; }

inline bool in_tool_set(std::string_view set, std::string_view tool) {
  return has_item(tool_set(set).items(), Json(tool));
}

}  // namespace qorvane::work
