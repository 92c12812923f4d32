#pragma once

#include "app/options.hpp"

/// What the options change, for this run only. Both steps throw UsageError.
namespace qorvane::app {

/// Those that must act before anything reads the working directory or the environment.
void apply_early_startup_options(Options& options);
/// Those that are laid over the terminal's saved preferences.
void apply_startup_overrides(const Options& options);
/// Names on standard error each `--tools` or `--disallow-tools` entry that matches no tool. Called
/// once every tool is registered, before the first turn.
void warn_unmatched_tool_entries();

}  // namespace qorvane::app
