#pragma once

#include "app/options.hpp"

/// The Agent Client Protocol, version 1, by which a code editor drives the agent.
namespace qorvane::app::acp {

/// Serves the editor on standard input and output until it closes them, and returns the exit status. From the start,
/// whatever else is written to standard output goes to standard error.
int serve(const Options& options);

}  // namespace qorvane::app::acp
