#pragma once

#include <functional>
#include <string>
#include <vector>

#include "commands/table.hpp"

/// Sources of argument completions. They run on the prompt's worker threads and never wait for the network.
namespace qorvane::commands {

/// Rows for the word being typed, after the complete `words`. The completer filters them by the fragment.
using Provider = std::function<Candidates(const std::string& fragment, const Strings& words)>;

struct CompletionRule {
  /// One part for each complete word, blank-separated: "*" is any word, "a|b" is either, and a last
  /// "..." is any number of further words. "" matches before the first argument.
  std::string pattern;
  Provider provider;

  bool matches(const Strings& words) const;
};

Provider static_candidates(Candidates rows);
/// Keeps what `loader` gave for two seconds. A loader that fails gives no rows.
Provider cached_candidates(std::function<Candidates()> loader);
/// Directories, and the files that end in one of `suffixes` (all files without any).
Provider path_candidates(Strings suffixes = {});
/// "--yes".
Provider yes_flag();

struct Flag {
  std::string name;
  std::string description;
  Provider values;  ///< empty for a switch
};
/// After a flag that takes a value, its values; otherwise the flags not yet used.
Provider flag_candidates(std::vector<Flag> flags);

struct TerminalFilter {
  bool with_term0 = false;
  bool live_only = false;
  bool stationed_only = false;
};
Provider terminal_candidates(TerminalFilter filter = {});
/// With `active_only`, those that have not stopped.
Provider agent_candidates(bool active_only = false);
Provider tool_candidates();

}  // namespace qorvane::commands
