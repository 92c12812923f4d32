#pragma once

#include <optional>

#include "base/event.hpp"
#include "runtime/tool.hpp"

namespace qorvane::web {

void register_fetch_tools();

}  // namespace qorvane::web
