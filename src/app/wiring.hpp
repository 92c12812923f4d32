#pragma once

/// Where the areas are joined: the one place that knows them all.
namespace qorvane::app {

/// Fills the seams and registers the built-in tools. Called once, before any other thread exists.
void wire_agent();
/// Registers the slash commands, which only an interactive run needs.
void wire_commands();

}  // namespace qorvane::app
