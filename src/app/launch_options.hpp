#pragma once

#include "app/options.hpp"

/// What the options change, for this run only. Both steps throw UsageError.
namespace qorvane::app {

/// Those that must act before anything reads the working directory or the environment.
void apply_early_startup_options(Options& options);
/// Those that are laid over the terminal's saved preferences.
void apply_startup_overrides(const Options& options);

}  // namespace qorvane::app
