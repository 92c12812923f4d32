#pragma once

#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "safety/command_parse.hpp"

/// Credential material named by what the shell will make of a command's words, rather than by how
/// they are spelled: `cd ~ && cat .ssh/id_*`, `cat ~/.s?h/i*`, or a variable that an earlier command
/// set, all read the same key as `cat ~/.ssh/id_rsa`.
namespace qorvane::safety {

/// Keeps the plain values (no substitution) that a command line gives variables in the shell named
/// `shell`, and the directory it ran from, for the lines that follow it there. Each value ever given
/// is kept: a command that was refused or failed may not have set it, and judging a later word with
/// every value misses none.
void remember_shell_line(std::string_view shell, std::string_view command, const Path& cwd);
/// For tests: the shells forget all they were told.
void forget_shell_lines();

/// Whether a command reads or sends credential material once each word is read as its shell will
/// read it: in each directory it may be in (`directories`, and those that its own `cd` reaches), with
/// the values that earlier lines of `shell` gave its variables, brace lists and patterns expanded. A
/// pattern that the credential names decide is not looked up; any other is matched against what the
/// directories hold. A recursive read (a search, a copy, an archive, a `find` that hands on what it
/// finds) of a tree that holds credential material counts too.
/// `analysis` is the command's own, when the caller has made it already.
bool reads_credential_material(std::string_view command, const std::vector<Path>& directories,
                               std::string_view shell = {}, const Analysis* analysis = nullptr);

/// The known stores of credential material on this machine: keys, cloud logins, tokens, the system's password
/// hashes, and this program's own keys and sign-in. Some are folders.
const std::vector<Path>& known_credential_stores();

/// Whether a directory holds credential material: one of the known stores (keys, tokens, the system's
/// password hashes, this program's keys and sign-in) lies in it, or a walk of it finds a file or
/// folder of such a name. A walk that would pass too many entries gives up: inside `trusted` (the
/// working directory) what it saw decides; elsewhere it counts as holding some.
bool holds_credential_material(const Path& tree, const Path& trusted = {});

}  // namespace qorvane::safety
