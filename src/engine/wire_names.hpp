#pragma once

#include <string>
#include <string_view>

#include "runtime/thread.hpp"

/// Making tool names in the prompt and in the thread read as they do in the request's schemas.
namespace qorvane::engine {

/// Replaces each registered tool's dotted name that stands on its own, so that templates, modes and
/// skills written with those names keep working.
std::string canonicalize_prompt_tool_names(std::string_view text);

/// The message with its calls under their wire names. The same handle when nothing changes.
runtime::Message canonicalize_message(const runtime::Message& message);

}  // namespace qorvane::engine
