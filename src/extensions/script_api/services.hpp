#pragma once

/// The program's side of the modules under `data/python`. None of these starts the interpreter.
namespace qorvane::extensions {

/// The shared console, which from then on also takes Python's standard output.
void expose_console();
/// Settings, the command policy's contributors and the tool router.
void expose_configuration();
/// Terminals, their sessions, agents and their state.
void expose_registries();

}  // namespace qorvane::extensions
