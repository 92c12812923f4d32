#include "commands/agents/employee_card.hpp"

#include "base/utf8.hpp"
#include "runtime/registry_lock.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"
#include "tui/panel.hpp"
#include "tui/text.hpp"

namespace qorvane::commands {
namespace {

constexpr size_t tools_shown = 6;

std::string row(std::string_view label, std::string_view value_markup) {
  return fmt::format("  [muted]{:<12}[/]{}", tui::escape(label), value_markup);
}

std::string tags_of(const runtime::EmployeeProfile& profile) {
  if (profile.capability_tags.empty()) return "[dim]none[/]";
  Strings tags;
  for (const std::string& tag : profile.capability_tags) tags.push_back("[cyan]#" + tui::escape(tag) + "[/]");
  return join(tags, " ");
}

std::string tools_of(const runtime::AgentToolPolicy& policy) {
  if (!policy.allowed_tools) return "inherit current company policy";
  const Strings& tools = *policy.allowed_tools;
  if (tools.empty()) return "none";
  const Strings shown(tools.begin(), tools.begin() + static_cast<long>(std::min(tools.size(), tools_shown)));
  std::string text = tui::escape(join(shown, ", "));
  if (tools.size() > tools_shown) text += fmt::format("  +{} more", tools.size() - tools_shown);
  return text;
}

std::string prompt_of(const runtime::EmployeeProfile& profile) {
  if (!is_blank(profile.prompt)) return "custom overlay";
  if (!profile.specialist_role.empty()) return tui::escape("role:" + profile.specialist_role);
  return "company default";
}

std::string assignment_line(const runtime::AgentAssignment& assignment, std::string_view text) {
  return tui::escape(fmt::format("{} [{}] — {}", assignment.id, assignment.status, text));
}

}  // namespace

std::string employee_card(const runtime::AgentPtr& agent) {
  const auto lock = runtime::lock_registry();
  const runtime::EmployeeProfile& profile = agent->profile;
  const std::string deployment = runtime::agent_deployment_terminal(agent);
  std::string model = agent->base_model.empty() ? "backend default" : tui::escape(agent->base_model);
  if (!agent->base_provider.empty()) model += fmt::format("[dim] ({})[/]", tui::escape(agent->base_provider));
  const auto& active = agent->active_assignment;
  const auto& history = agent->assignment_history;
  std::string last = "(none)";
  if (!history.empty()) {
    const auto& newest = history.back();
    last = assignment_line(newest, first_chars(or_default(newest.result, newest.error), 240));
  }
  Strings lines{"[bold cyan]Identity[/]",
                row("ID", tui::escape(agent->id)),
                row("Name", "[bold]" + tui::escape(agent->name) + "[/]"),
                row("Role", tui::escape(profile.title)),
                row("Description", tui::escape(profile.description)),
                "",
                "[bold cyan]Capabilities[/]",
                "  " + tags_of(profile),
                row("Tools", tools_of(profile.tool_policy)),
                row("Prompt", prompt_of(profile)),
                "",
                "[bold cyan]Runtime[/]",
                row("Home", tui::escape(or_default(agent->home_terminal, "(none)"))),
                row("Deployment", tui::escape(or_default(deployment, "(temporary when assigned)"))),
                row("Model", model),
                row("Assignment", active ? assignment_line(*active, active->task) : "(none)"),
                row("Completed", std::to_string(history.size())),
                row("Last result", last)};
  return join(lines, "\n");
}

void print_employee_card(const runtime::AgentPtr& agent, const std::string& title, const std::string& border) {
  tui::console().print(tui::Panel(tui::Text::from_markup(employee_card(agent)), title, border));
}

}  // namespace qorvane::commands
