#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/arguments.hpp"
#include "commands/providers.hpp"
#include "commands/repl_context.hpp"

/// The commands that can run. A row of the table is offered once its handler is registered.
namespace qorvane::commands {

/// What a handler is given: the checked line and the conversation.
struct Invocation : SlashLine {
  ReplContext& repl;
  /// Set by a handler to end the input loop.
  bool leave = false;
};

struct Command {
  /// Prints its own messages, and reports misuse by throwing SlashCommandUsageError.
  std::function<void(Invocation&)> handler;
  /// Beyond the subcommands of the table. Every matching rule contributes, in order.
  std::vector<CompletionRule> completions;
  /// Off for a command whose own rules give all of its first arguments.
  bool offers_subcommands = true;
};

/// Binds the table's row of that name, with its aliases. Called at start-up only.
///   register_command("/trust", {cmd_trust, {{"allow", yes_flag()}}});
void register_command(const std::string& name, Command command);
/// Null when the row has no handler.
const Command* find_command(const CommandSpec& spec);
/// Whether the table has that command and it has a handler.
bool is_offered(std::string_view name);
/// The rows that have a handler, in table order.
std::vector<const CommandSpec*> offered_commands();

/// Commands that user code adds. Each source is asked in turn for a word that no built-in takes.
class CommandSource {
 public:
  virtual ~CommandSource() = default;
  /// True when the source took the line, also when it failed and said so.
  virtual bool invoke(Invocation& call) = 0;
  /// The commands it can name, with their descriptions.
  virtual Candidates commands() { return {}; }
  /// The subcommands that may follow `words`.
  virtual Candidates subcommands(const std::string& /*command*/, const Strings& /*words*/) { return {}; }
  /// Whatever else may follow `words`, such as file names.
  virtual Candidates arguments(const std::string& /*command*/, const std::string& /*fragment*/,
                               const Strings& /*words*/) {
    return {};
  }
  virtual std::optional<SlashArgRule> arg_rule(const SlashLine& /*line*/) { return std::nullopt; }
};

/// Called at start-up only.
void add_command_source(std::shared_ptr<CommandSource> source);
const std::vector<std::shared_ptr<CommandSource>>& command_sources();
/// The commands of all sources. A source that fails names none.
Candidates added_commands();

}  // namespace qorvane::commands
