#pragma once

#include <functional>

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

/// Walks the line as a shell reads its quotes (a backslash escapes the next byte, except inside single quotes) and
/// gives `visit` the offset of each byte that stands outside quotes and is not escaped, until it returns false.
/// False when the line ends inside a quote; true when `visit` stopped the walk.
bool scan_unquoted(std::string_view line, const std::function<bool(size_t at)>& visit);

}  // namespace qorvane
