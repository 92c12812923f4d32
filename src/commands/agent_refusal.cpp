#include "commands/agent_refusal.hpp"

#include <fmt/format.h>

#include <initializer_list>

#include "terminal/driven_instance.hpp"
#include "tui/console.hpp"

namespace qorvane::commands {
namespace {

struct Widening {
  std::string_view command;
  /// The first arguments that widen; none: the command itself.
  std::initializer_list<std::string_view> subcommands;
};

const Widening widenings[] = {
    {"/trust", {"allow"}},
    {"/hooks", {"trust"}},
    {"/skill", {"trust"}},
    {"/mcp", {"trust"}},
    {"/extensions", {"trust", "install"}},
    {"/app", {"trust"}},
    {"/private", {"remove"}},
    {"/backend", {"use"}},
    {"/model", {"add"}},
    {"/login", {}},
    {"/account", {"add", "switch"}},
    {"/password", {}},
    {"/evolve", {"activate", "use", "rollback"}},
    // Adoption hands one instance's agents to another: a program that an agent may drive neither takes nor gives
    // them, whatever its endpoint lets through.
    {"/term", {"adopt", "accept"}},
    // The organisation layer is the policy's floor, and names its own gateway.
    {"/version", {"enterprise"}},
    {"/config",
     {"import", "allow_remote_exec_without_approval", "web_local_access", "disable_remote_terminal",
      "confirm_direct_commands"}},
};

/// A bare look at the organisation layer or at a setting changes nothing.
bool only_looks(std::string_view command, const SlashLine& call) {
  return is_one_of(command, {"/version", "/config"}) && call.subcommand() != "import" && call.args.size() < 2;
}

}  // namespace

std::optional<std::string> widening_command(std::string_view command, const SlashLine& call) {
  const auto* row = std::ranges::find(widenings, command, &Widening::command);
  if (row == std::end(widenings)) return std::nullopt;
  if (row->subcommands.size() == 0) return std::string(command);
  const std::string word = call.subcommand();
  // `/model route add` adds a key as `/model add` does.
  if (command == "/model" && word == "route" && to_lower(call.arg(1)) == "add") return "/model route add";
  if (!is_one_of(word, row->subcommands) || only_looks(command, call)) return std::nullopt;
  return fmt::format("{} {}", command, word);
}

bool refused_to_agent(std::string_view command) {
  if (!terminal::started_by_agent()) return false;
  tui::console().print_text(
      fmt::format("{} is not available in a program started by an agent; run it in a qorvane-cli you started "
                  "yourself.",
                  command),
      "red");
  return true;
}

}  // namespace qorvane::commands
