#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "extensions/manifest.hpp"
#include "script/value.hpp"

namespace qorvane::extensions {

struct ArgRule {
  size_t max_args = 0;
  std::string usage;
};

/// A name and its description.
using Subcommands = std::vector<std::pair<std::string, std::string>>;

/// A slash command that an extension registered.
struct ExtensionCommand {
  script::Value handler;
  std::string description;
  /// Entries of name, description and optionally the next level, which may be a function.
  script::Value subcommands;
  /// Both by subcommand in lower case; "" is the bare command.
  std::map<std::string, ArgRule> rules;
  std::map<std::string, Strings> suffixes;

  /// `words` begin with the command's own. Throws ScriptError, and PrivateFileError while no user code may run.
  script::Value invoke(const Strings& words, const std::string& raw_line) const;
  /// What may follow those words; nothing when they lead nowhere.
  Subcommands subcommands_at(const Strings& words) const;
  /// The subcommand's own, else the bare command's.
  std::optional<ArgRule> arg_rule(const std::string& subcommand) const;
  Strings file_suffixes(const std::string& subcommand) const;
};

/// One extension in memory, with all that it has registered apart from tools and skills.
struct Extension {
  std::string name;
  Path directory;
  Manifest manifest;
  std::string module_name;
  /// No value while its `setup` runs.
  std::optional<script::Value> module;

  std::map<std::string, ExtensionCommand> commands;  ///< by name in lower case, with its slash
  std::vector<script::Value> interceptors;
  std::multimap<std::string, script::Value, std::less<>> observers;  ///< by event
};

}  // namespace qorvane::extensions
