#pragma once

#include "app/options.hpp"

namespace qorvane::app {

/// Starts up, runs the one task of `--execute` and prints its result. Returns the exit status: 0, 1 for
/// any failure, 130 when interrupted. With JSON output, standard output gets exactly one object.
int run_execute_mode(const Options& options);

}  // namespace qorvane::app
