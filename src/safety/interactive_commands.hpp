#pragma once

#include <set>
#include <string>

/// The programs that need the real terminal: a built-in list, amended by the account's
/// `interactive_commands.json`.
namespace qorvane::safety {

const std::set<std::string>& default_interactive_commands();
std::set<std::string> get_interactive_commands();
/// Puts a program on the list or takes it off. Throws OsError.
void modify_interactive_commands(const std::string& name, bool add);

}  // namespace qorvane::safety
