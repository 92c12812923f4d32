#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

/// Reduces a shell line to the commands it will run, so that the policy judges those and not their
/// spelling: `\rm`, `X=rm; $X` and `sh -c "rm"` are all `rm`. It is no shell: what cannot be known
/// is reported as a risk. Pure, and accepts any text.
namespace qorvane::safety {

enum class Risk {
  command_substitution,
  indirect_command,    ///< the command word was spelled with a variable
  shell_wrapper,       ///< text is handed to another shell or launcher
  unresolved_command,  ///< what runs is known only when it runs
};

struct Segment {
  std::string raw;      ///< the words as written
  std::string command;  ///< the program and its unquoted arguments
  std::string program;  ///< without its directory; empty when unresolved
  std::set<Risk> risks;
};

struct Analysis {
  std::vector<Segment> segments;  ///< a wrapper's payload follows it; other nested commands come last
  std::set<Risk> risks;           ///< of all levels

  Strings commands() const;
};

Analysis analyze(std::string_view command);
/// What rules are matched against: the trimmed line itself, then each command found in it, once.
Strings effective_commands(std::string_view command, const Analysis& analysis);
inline Strings effective_commands(std::string_view command) { return effective_commands(command, analyze(command)); }

}  // namespace qorvane::safety
