#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/text.hpp"

/// Whether a typed line is meant for the shell or for the agent. Cheap enough for every keystroke.
namespace qorvane::safety {

/// Without quotes and separators at its ends; empty for a blank line.
std::string extract_first_word(std::string_view line);
/// It opens with a builtin or a program on PATH, and is no sentence.
bool is_system_command(std::string_view line);
/// It reads like a sentence that merely opens with a command's name.
bool is_prose_input(std::string_view line);
/// Its program needs the real terminal, as an editor or an interactive interpreter does.
bool needs_tty_passthrough(std::string_view line);

/// These two remember their answer, also a miss, for ten seconds.
std::optional<Path> cached_which(const std::string& word);
bool cached_exists(const std::string& word);

/// Sorted.
const Strings& shell_builtins();
bool is_user_facing_command_name(std::string_view name);
/// The user-facing executables on PATH, sorted.
Strings list_path_commands();

}  // namespace qorvane::safety
