#pragma once

#include <map>
#include <string>
#include <string_view>

#include "runtime/thread.hpp"

/// Making tool names in the prompt and in the thread read as they do in the request's schemas.
namespace qorvane::engine {

/// Replaces each registered tool's dotted name that stands on its own, so that templates, modes and
/// skills written with those names keep working.
std::string canonicalize_prompt_tool_names(std::string_view text);

/// Every dotted name that stands on its own, as the pattern `(?<![\w.-])[\w-]++\.[\w.-]++` finds them,
/// replaced by its entry in `wire_of`; a name without one stays.
std::string rename_dotted_names(std::string_view text, const std::map<std::string, std::string>& wire_of);

/// The message with its calls under their wire names. The same handle when nothing changes.
runtime::Message canonicalize_message(const runtime::Message& message);

}  // namespace qorvane::engine
