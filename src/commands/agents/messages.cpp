// /tell and /abort: a word to an agent, or the order to stop.

#include "base/utf8.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "runtime/agents.hpp"
#include "runtime/inbox.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/scheduler.hpp"
#include "ui/line_input.hpp"
#include "ui/select_dialog.hpp"

namespace qorvane::commands {
namespace {

using runtime::AgentPtr;
using tui::console;

/// Read under the registry's lock, which guards these fields.
struct Sighting {
  std::string id;
  std::string name;
  std::string role;
  runtime::AgentStatus status = runtime::AgentStatus::idle;
};

Sighting sight(const AgentPtr& agent) {
  const auto lock = runtime::lock_registry();
  return {agent->id, agent->name, std::string(to_string(agent->role)), agent->status};
}

/// The id the user picks from `agents`; empty when there is none to pick or the choice was cancelled.
std::string choose_agent(const std::vector<Sighting>& agents, std::string title) {
  const auto chosen = ui::choose_record(
      agents, std::move(title),
      [](const Sighting& agent) {
        return ui::Choice{tui::escape(agent.id),
                          tui::markup("{} · {} · role={}", to_string(agent.status), agent.name, agent.role)};
      },
      {.search = true});
  return chosen ? chosen->id : "";
}

std::vector<Sighting> all_agents() {
  std::vector<Sighting> agents;
  for (const AgentPtr& agent : runtime::get_all_agents()) agents.push_back(sight(agent));
  return agents;
}

/// The inbox message for what the user typed, and the text that echoes it. A JSON object goes as it is;
/// anything else is the text of a plain message.
std::pair<Json, std::string> message_of(const std::string& typed) {
  const std::string raw = trim(typed);
  const std::string decoded = decode_text_arg(typed);
  Json body = Json::object({{"kind", "msg"}, {"text", decoded}});
  std::string echo = decoded;
  for (const std::string& reading : json_arg_candidates(typed)) {
    const auto value = Json::try_parse(reading);
    if (!value) continue;
    if (value->is_object()) body = *value;
    echo = raw != decoded && !starts_with_any(raw, {"{", "["}) ? decoded : raw;
    break;
  }
  if (!body.has("from")) body.set("from", "user");
  return {std::move(body), echo};
}

void cmd_tell(Invocation& call) {
  auto [target, typed] = raw_tail_after_word(call.raw_args);
  if (target.empty()) {
    target = choose_agent(all_agents(), "Send Message to Agent");
    if (!target.empty()) typed = ui::safe_input_line("Message: ").value_or("");
  }
  if (target.empty() || is_blank(typed)) return console().print("[dim]Agent message cancelled.[/]");
  const auto [body, echo] = message_of(typed);
  if (!runtime::send_to_agent(target, body))
    return console().print_format("[red]Agent '{}' not found or inbox full.[/]", target);
  console().print_text(fmt::format("→ {}: {}", target, first_chars(echo, 120)), "green");
}

void cmd_abort(Invocation& call) {
  std::string target = call.arg(0);
  if (target.empty()) {
    std::vector<Sighting> running = all_agents();
    std::erase_if(running, [](const Sighting& agent) { return runtime::is_finished(agent.status); });
    target = choose_agent(running, "Abort Agent");
  }
  if (target.empty()) return console().print("[dim]Agent selection cancelled.[/]");

  const std::string& id = target;
  if (const AgentPtr agent = runtime::get_agent(target)) {
    const Sighting seen = sight(agent);
    if (runtime::is_finished(seen.status)) {
      return console().print_format("[dim]Agent {} has already stopped ({}); nothing to abort.[/]", id,
                                    to_string(seen.status));
    }
    if (agent->abort_event.is_set()) {
      runtime::abort_agent(target);
      return console().print_format("[dim]Abort was already signaled to {}; it is still stopping ({}).[/]", id,
                                    to_string(seen.status));
    }
  }
  if (!runtime::abort_agent(target)) return console().print_format("[red]Agent '{}' not found.[/]", id);
  console().print_format("[yellow]Abort signaled to {}[/]", id);
}

/// The agents that have not stopped, for completing /abort.
Provider active_agent_candidates() {
  return [](const std::string&, const Strings&) {
    Candidates rows;
    for (const Sighting& agent : all_agents()) {
      if (!runtime::is_finished(agent.status)) rows.push_back({agent.id, std::string(to_string(agent.status))});
    }
    return rows;
  };
}

}  // namespace

void register_agent_message_commands() {
  register_command("/tell", {cmd_tell, {{"", agent_candidates()}}});
  register_command("/abort", {cmd_abort, {{"", active_agent_candidates()}}});
}

}  // namespace qorvane::commands
