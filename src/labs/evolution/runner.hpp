#pragma once

#include <optional>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

/// Whether an Evolution Lab candidate is sound: a static check that runs nothing, then runs of the
/// candidate and of the live code it would replace, each in a child process of our own executable with
/// time limits and a bare environment. Nothing here touches the live project.
namespace qorvane::labs::evolution {

/// The argument that starts this executable as the harness child.
inline constexpr std::string_view harness_flag = "--evolution-harness";

struct StaticCheck {
  bool ok = true;
  Strings errors;
};
StaticCheck static_check(const Json& candidate);

/// The report of a test: the static check, then the baseline's and the candidate's runs. `baseline` is
/// a live extension directory or a live `commands.py` or `loop.py`, already known to be approved.
Json run_candidate(const Json& candidate, const std::optional<Path>& baseline = {});

/// The child's side: `<harness|tests> <kind> <directory>`. Returns the exit code.
int harness_main(const Strings& arguments);

}  // namespace qorvane::labs::evolution
