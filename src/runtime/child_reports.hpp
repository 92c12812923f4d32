#pragma once

#include <string>
#include <vector>

#include "base/json.hpp"

namespace qorvane::runtime {

/// The questions, results and failures of children among an agent's inbox messages, written for its
/// model. Empty when there are none.
std::string format_parallel_results(const std::vector<Json>& inbox);

}  // namespace qorvane::runtime
