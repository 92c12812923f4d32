#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace qorvane::memory {

/// What became of one skill in an operation on several.
struct SkillResult {
  std::string name;
  Outcome outcome;
};
using SkillResults = std::vector<SkillResult>;

}  // namespace qorvane::memory
