#pragma once

#include "base/text.hpp"

namespace qorvane {

/// Splits into words by POSIX quoting rules, with no expansion and no comments.
/// Throws ValueError: "No closing quotation" or "No escaped character".
Strings shell_split(std::string_view line);
/// As `shell_split`, with no value for bad quoting.
std::optional<Strings> try_shell_split(std::string_view line);
/// The word as a shell would read it back; quoted only where needed.
std::string shell_quote(std::string_view word);
std::string shell_join(const Strings& words);

}  // namespace qorvane
