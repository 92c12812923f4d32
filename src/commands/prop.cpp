// /prop: what the model was given, and the budget that shaped it.

#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "context/budget_page.hpp"
#include "context/request_capture.hpp"
#include "context/snapshot/store.hpp"
#include "foundation/project.hpp"
#include "foundation/runtime_config.hpp"
#include "labs/inspector/arguments.hpp"
#include "labs/inspector/assistant.hpp"
#include "labs/inspector/context_view.hpp"
#include "tui/console.hpp"
#include "ui/browser/resource_browser.hpp"

namespace qorvane::commands {
namespace {

namespace inspector = labs::inspector;
using context::SnapshotCall;
using tui::console;

std::string session_of(const Invocation& call) {
  return or_default(call.repl.state ? call.repl.state->text("_session_id") : "", "default");
}

/// The calls of the n-th newest captured conversation, oldest first; none when there is no such one.
std::optional<std::vector<SnapshotCall>> captured_calls(const std::string& session, int64_t newest_index) {
  context::flush_captured_requests();
  const context::ContextSnapshotStore store;
  const auto conversations = store.list_conversations(session);
  if (newest_index > std::ssize(conversations)) return std::nullopt;
  context::SnapshotConversation conversation;
  try {
    conversation = store.load_conversation(session, static_cast<size_t>(newest_index));
  } catch (const context::ContextSnapshotNotFound&) {
    return std::nullopt;
  }
  std::vector<SnapshotCall> calls;
  for (const Json& record : conversation.calls) calls.push_back(store.expand_call(record));
  return calls;
}

// ---- the budget ----------------------------------------------------------------------------------

struct Recorded {
  Json rows;
  Json window;
};

Recorded recorded_budget(const Invocation& call, int64_t newest_index) {
  Recorded recorded;
  try {
    if (const auto calls = captured_calls(session_of(call), newest_index); calls && !calls->empty()) {
      recorded = {calls->back().metadata["budget"], calls->back().metadata["budget_window"]};
    }
  } catch (const Error&) {
    recorded = {};
  }
  if (recorded.rows.members().empty() && newest_index == 1 && call.repl.state) {
    recorded = {call.repl.state->get("_budget_rows"), call.repl.state->get("_budget_window")};
  }
  return recorded;
}

/// Where the page goes: a file that does not end in .html gets that suffix, and a folder a file of its own.
Path page_target(const std::string& given, int64_t newest_index) {
  const std::string default_name = fmt::format("budget-{}.html", newest_index);
  if (given.empty()) return absolute_path(foundation::project_dir() / "budget" / default_name);
  Path target = absolute_path(expand_user(given));
  const std::string suffix = to_lower(target.extension().native());
  if (suffix == ".html" || suffix == ".htm") return target;
  if (is_dir(target)) return target / default_name;
  return target.replace_extension(".html");
}

void write_page(const Recorded& recorded, const inspector::BudgetTarget& target) {
  if (recorded.rows.members().empty()) {
    return console().print("[dim]No budget has been recorded yet. Run a prompt first.[/]");
  }
  Path written;
  try {
    const Json data = context::budget_page_data(recorded.rows, recorded.window, foundation::describe_runtime_config(),
                                                target.newest_index);
    written = context::write_budget_page(data, page_target(*target.output, target.newest_index));
  } catch (const OsError& error) {
    return console().print_format("[red]Could not write the page: {}[/]", error.what());
  }
  console().print_format("[green]Budget page written:[/] {}", written.native());
  console().print(
      "[dim]Open it in a browser, drag the dividers or type percentages, download the .config file, then /config "
      "import <file>.[/]");
}

void show_budget(const Invocation& call, const inspector::BudgetTarget& target) {
  const Recorded recorded = recorded_budget(call, target.newest_index);
  if (target.output) return write_page(recorded, target);
  auto items = std::make_shared<std::vector<ui::UIItem>>(inspector::budget_items(recorded.rows));
  ui::browse({.title = inspector::budget_browser_title(*items, target.newest_index),
              .load_items = [items] { return *items; },
              .load_detail = inspector::item_detail,
              .primary_action = "view",
              .primary_label = "Inspect",
              .empty_message = "No budget has been recorded yet. Run a prompt first.",
              .presentation = ui::Presentation::document,
              .pane_labels = std::pair<std::string, std::string>{"BLOCKS", "SENT / ORIGINAL"}});
}

// ---- the context ---------------------------------------------------------------------------------

void show_context(const Invocation& call, const inspector::ContextTarget& target) {
  std::optional<std::vector<SnapshotCall>> calls = captured_calls(session_of(call), target.newest_index);
  if (!calls || calls->empty()) {
    if (!target.system_only || target.newest_index != 1) {
      return console().print(
          "[dim]No captured conversation at that position. Run a prompt first; N=1 is the newest conversation.[/]");
    }
    calls = std::vector{inspector::template_preview_call(foundation::project_file("cli.prop"))};
  }
  auto inspection = std::make_shared<inspector::Inspection>();
  inspection->items = inspector::context_items(*calls, target.system_only);
  inspection->latest = inspector::visible_call(calls->back());
  inspection->session = call.repl.sign_in;
  inspection->current_path = foundation::live_cwd().native();
  ui::browse(
      {.title = fmt::format("{} · newest #{} · {} calls · latest/final call shown by default",
                            target.system_only ? "System Prompt" : "Conversation Context", target.newest_index,
                            calls->size()),
       .load_items = [inspection] { return inspection->items; },
       .load_detail = inspector::item_detail,
       .primary_action = "view",
       .primary_label = "Inspect",
       .empty_message = "No captured context is available.",
       .presentation = ui::Presentation::document,
       .pane_labels = std::pair<std::string, std::string>{"STRUCTURE", "CONTENT"},
       .assistant_handler =
           [inspection](const ui::AssistantRequest& request) { return inspector::inspect(*inspection, request); },
       .assistant_placeholder = "translate, locate, explain, or propose a modification"});
}

void cmd_prop(Invocation& call) {
  try {
    if (const auto budget = inspector::parse_budget_target(call.raw_args)) return show_budget(call, *budget);
    const inspector::ContextTarget target = inspector::parse_target(call.raw_args);
    show_context(call, target);
  } catch (const ValueError& error) {
    console().print_format("[yellow]{}[/]", error.what());
  }
}

}  // namespace

void register_prop_command() { register_command("/prop", {cmd_prop}); }

}  // namespace qorvane::commands
