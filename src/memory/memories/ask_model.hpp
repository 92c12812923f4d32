#pragma once

#include <functional>
#include <string>

namespace qorvane::memory {

/// One tool-less call to the auxiliary model. Its reply is empty when the call failed.
using AskModel = std::function<std::string(const std::string& system_prompt, const std::string& message)>;

}  // namespace qorvane::memory
