#include "commands/registry.hpp"

namespace qorvane::commands {
namespace {

std::map<std::string, Command> handlers;
std::vector<std::shared_ptr<CommandSource>> sources;

}  // namespace

void register_command(const std::string& name, Command command) { handlers.insert_or_assign(name, std::move(command)); }

const Command* find_command(const CommandSpec& spec) {
  const auto found = handlers.find(spec.name);
  return found == handlers.end() ? nullptr : &found->second;
}

bool is_offered(std::string_view name) {
  const CommandSpec* spec = find_command_spec(name);
  return spec && find_command(*spec);
}

std::vector<const CommandSpec*> offered_commands() {
  std::vector<const CommandSpec*> offered;
  for (const CommandSpec& spec : command_specs()) {
    if (find_command(spec)) offered.push_back(&spec);
  }
  return offered;
}

void add_command_source(std::shared_ptr<CommandSource> source) { sources.push_back(std::move(source)); }

const std::vector<std::shared_ptr<CommandSource>>& command_sources() { return sources; }

Candidates added_commands() {
  Candidates all;
  for (const auto& source : sources)
    best_effort("gather the commands of a source",
                [&] { std::ranges::copy(source->commands(), std::back_inserter(all)); });
  return all;
}

}  // namespace qorvane::commands
