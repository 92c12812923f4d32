/*
 * Stamps a line with Unix time to three decimals and appends it, reading the variable anew on
 * every call and writing nothing when it is empty.
 */
#include "terminal/debug_trace.hpp"

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"

namespace qorvane::terminal {

void debug_trace(std::string_view line) {
  const std::string file = env::get("QORVANE_ATTACH_DEBUG");
  if (!file.empty())
    best_effort("append to the attach trace",
                [&] { append_bytes(file, fmt::format("{:.3f} {}\n", unix_time(), line)); });
}

}  // namespace qorvane::terminal
