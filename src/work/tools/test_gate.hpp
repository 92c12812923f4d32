#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"

namespace qorvane::work {

/// The reminder for an agent whose tool history shows changed code and no passing test run as the last one.
std::optional<std::string> test_reminder(const Json::Array& history);

}  // namespace qorvane::work
