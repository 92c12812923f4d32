/*
 * Runs an extension's slash command through the script module `_extension` and looks up the rules
 * for its arguments. The calls into script code ask first whether native execution is allowed; the
 * lookups only read the command's own tables.
 */
#include "extensions/extension.hpp"

#include "safety/private_files.hpp"
#include "script/host.hpp"

namespace qorvane::extensions {
namespace {

template <class T>
std::optional<T> for_subcommand(const std::map<std::string, T>& table, const std::string& subcommand) {
  // "Add" is looked up as "add", then as ""; there is no value if the table has neither.
  auto found = table.find(to_lower(subcommand));
  if (found == table.end()) found = table.find("");
  return found == table.end() ? std::nullopt : std::optional(found->second);
}

}  // namespace

script::Value ExtensionCommand::invoke(const Strings& words, const std::string& raw_line) const {
  if (Outcome native = safety::private_files::check_native_execution(); !native)
    throw safety::private_files::PrivateFileError(native.message);
  return script::imported("_extension", "call_command").call({handler, words, raw_line});
}

Subcommands ExtensionCommand::subcommands_at(const Strings& words) const {
  Subcommands level;
  // Where `invoke` throws, a refusal here just gives an empty list.
  if (!safety::private_files::check_native_execution()) return level;
  best_effort("list an extension's subcommands", [&] {
    const Json entries = script::imported("_extension", "subcommands_at").call({subcommands, words}).json();
    // Filled entry by entry, so a failure midway keeps those already read.
    for (const Json& entry : entries.items()) level.emplace_back(entry[0].text(), entry[1].text());
  });
  return level;
}

std::optional<ArgRule> ExtensionCommand::arg_rule(const std::string& subcommand) const {
  return for_subcommand(rules, subcommand);
}

Strings ExtensionCommand::file_suffixes(const std::string& subcommand) const {
  return for_subcommand(suffixes, subcommand).value_or(Strings{});
}

}  // namespace qorvane::extensions
