#pragma once

#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"

namespace qorvane::extensions::hooks {

struct Verdict {
  bool allowed = true;
  Strings outputs;  ///< of the programs that printed something, then the reason for a veto
};

/// Runs the user's hooks of one kind, on this thread. Only "pre_tool" and "pre_command" can veto. A hook's
/// failure is never thrown. While private files are enabled, nothing runs.
Verdict trigger(std::string_view kind, Json context);

}  // namespace qorvane::extensions::hooks
