/*
 * Turns one agent's record into a card with its identity, capabilities and runtime state, and can
 * print that card in a bordered panel. Small helpers reduce a field to a string of markup, and
 * rows_of sets those strings beside their labels. Values are parsed as markup, so text taken from
 * the agent is escaped on the way in. The card is built under the registry lock, which is released
 * before the panel is printed.
 */
#include "commands/agents/employee_card.hpp"

#include "base/utf8.hpp"
#include "runtime/registry_lock.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"
#include "tui/panel.hpp"
#include "tui/table.hpp"
#include "tui/text.hpp"
#include "tui/widgets.hpp"

namespace qorvane::commands {
namespace {

// Names past this count are only totalled: nine tools show six names and "+3 more".
constexpr size_t tools_shown = 6;

using Rows = std::vector<std::pair<std::string_view, std::string>>;

/// Labels and values; a long value folds under its own column, never under the labels.
tui::Table rows_of(const Rows& rows) {
  // Fits the longest labels, "Description" and "Last result", at 11 characters each. Labels do not
  // wrap, so a longer one needs a larger width.
  constexpr int label_width = 11;
  tui::Table table({{.style = "muted", .width = label_width, .no_wrap = true}, {}},
                   {.show_header = false, .gap = 1, .indent = 2});
  // Only the label is escaped here; the value must arrive as finished markup.
  for (const auto& [label, value_markup] : rows) table.add_row({tui::escape(label), value_markup});
  return table;
}

tui::Text line(std::string_view markup) { return tui::Text::from_markup(markup); }

std::string tags_of(const runtime::EmployeeProfile& profile) {
  if (profile.capability_tags.empty()) return "[dim]none[/]";
  Strings tags;
  for (const std::string& tag : profile.capability_tags) tags.push_back("[cyan]#" + tui::escape(tag) + "[/]");
  return join(tags, " ");
}

// A missing list and an empty one differ: the first inherits the policy, the second allows no
// tools.
std::string tools_of(const runtime::AgentToolPolicy& policy) {
  if (!policy.allowed_tools) return "inherit current company policy";
  const Strings& tools = *policy.allowed_tools;
  if (tools.empty()) return "none";
  const Strings shown(tools.begin(), tools.begin() + static_cast<long>(std::min(tools.size(), tools_shown)));
  std::string text = tui::escape(join(shown, ", "));
  if (tools.size() > tools_shown) text += fmt::format("  +{} more", tools.size() - tools_shown);
  return text;
}

// A custom prompt hides the role when both are set; a prompt of only white space counts as absent.
std::string prompt_of(const runtime::EmployeeProfile& profile) {
  if (!is_blank(profile.prompt)) return "custom overlay";
  if (!profile.specialist_role.empty()) return tui::escape("role:" + profile.specialist_role);
  return "company default";
}

std::string assignment_line(const runtime::AgentAssignment& assignment, std::string_view text) {
  // The whole line is escaped because the status stands in square brackets and would otherwise be
  // read as a tag.
  return tui::escape(fmt::format("{} [{}] — {}", assignment.id, assignment.status, text));
}

}  // namespace

tui::Block employee_card(const runtime::AgentPtr& agent) {
  // Held to the end, since profile, active and history below are references into the shared
  // record.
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
    // An assignment without a result shows its error instead, cut to 240 characters.
    last = assignment_line(newest, first_chars(or_default(newest.result, newest.error), 240));
  }
  tui::Group card;
  card.add(line("[bold cyan]Identity[/]"));
  card.add(rows_of({{"ID", tui::escape(agent->id)},
                    {"Name", "[bold]" + tui::escape(agent->name) + "[/]"},
                    {"Role", tui::escape(profile.title)},
                    {"Description", tui::escape(profile.description)}}));
  card.add(line(""));
  card.add(line("[bold cyan]Capabilities[/]"));
  card.add(line("  " + tags_of(profile)));
  card.add(rows_of({{"Tools", tools_of(profile.tool_policy)}, {"Prompt", prompt_of(profile)}}));
  card.add(line(""));
  card.add(line("[bold cyan]Runtime[/]"));
  card.add(rows_of({{"Home", tui::escape(or_default(agent->home_terminal, "(none)"))},
                    {"Deployment", tui::escape(or_default(deployment, "(temporary when assigned)"))},
                    {"Model", model},
                    {"Assignment", active ? assignment_line(*active, active->task) : "(none)"},
                    {"Completed", std::to_string(history.size())},
                    {"Last result", last}}));
  return card;
}

void print_employee_card(const runtime::AgentPtr& agent, const std::string& title, const std::string& border) {
  tui::console().print(tui::Panel(employee_card(agent), title, border));
}

}  // namespace qorvane::commands
