#pragma once

#include "app/options.hpp"
#include "base/text.hpp"

/// Where hooks, project files and extensions meet the program.
namespace qorvane::app {

/// Lets turns reach user code, and user code the program. It runs none of it.
void wire_user_code();
/// Loads the installed extensions. A failure is reported and start-up goes on.
void load_extensions(const Options& options);
/// `qorvane-cli zelk ...`: hands the arguments to the `ai-zelk` extension and returns the exit status.
int run_zelk_command(const Strings& arguments);

}  // namespace qorvane::app
