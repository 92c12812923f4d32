#pragma once

#include <string>

#include "base/json.hpp"

/// Where failures that must not end a turn leave a trace. In memory only.
namespace qorvane::runtime {

struct Diagnostic {
  std::string ts;   ///< local time, "HH:MM:SS.mmm"
  std::string msg;  ///< a short event name, such as "snapshot_create_failed"
  Json ctx;
};

/// Records an entry; the newest 200 are kept.
void diag(std::string message, Json context = Json::object());

}  // namespace qorvane::runtime
