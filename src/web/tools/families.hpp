#pragma once

#include <optional>

#include "base/event.hpp"
#include "runtime/tool.hpp"

namespace qorvane::web {

void register_fetch_tools();
void register_browser_tools();
void register_media_tools();
void register_account_tools();

/// Where screenshots go when the model names no path.
Path screenshots_dir();

}  // namespace qorvane::web
