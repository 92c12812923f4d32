// /hire: a persistent employee with its own profile, tools and model, deployed nowhere unless asked.

#include "agents/employees/hiring.hpp"
#include "agents/roles.hpp"
#include "base/files.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "commands/agents/employee_card.hpp"
#include "commands/families.hpp"
#include "commands/models/catalogue.hpp"
#include "commands/registry.hpp"
#include "engine/tool_scope.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/seams.hpp"
#include "runtime/terminals.hpp"
#include "runtime/tool_registry.hpp"
#include "terminal/arbiter.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"
#include "ui/blocking.hpp"
#include "ui/model_selector.hpp"

namespace qorvane::commands {
namespace {

using tui::console;

constexpr const char* hire_usage =
    "Usage: /hire [name] [--profile role] [--prompt file] [--tools name,...] [--model [id]] [--terminal name]";
// Counted in characters after decoding, not in bytes. The error text in read_prompt spells the
// number out and must change with it.
constexpr size_t longest_prompt = 100'000;

// What the command line asked for, before any agent exists. An empty string means the option was
// not given, except for model, where the optional tells "not given" from "given without an id".
struct HireArguments {
  std::string name;
  std::string role;
  std::string prompt;
  std::optional<Strings> tools;  ///< none: not given
  // Tells an explicit "--tools inherit" from no --tools at all, since both leave tools without a
  // value.
  bool inherit_tools = false;
  std::optional<std::string> model;  ///< empty: ask with the picker
  std::string terminal;
};

// Reads the overlay file at parse time, so an unreadable or oversized file ends the command before
// anything is created. A relative path is taken from the current directory, after a leading home
// shorthand has been expanded.
std::string read_prompt(const std::string& given) {
  const Path path = expand_user(given);
  std::string text;
  // Whatever the read throws is turned into a usage error that names the path as the user typed
  // it.
  try {
    text = read_bytes(path.is_absolute() ? path : current_dir() / path);
  } catch (const std::exception& error) {
    throw SlashCommandUsageError(fmt::format("Could not read employee prompt {}: {}", given, error.what()));
  }
  // Decoding comes before the count, so the limit applies to the text that is passed on.
  text = decode_lossy(text);
  if (char_count(text) > longest_prompt)
    throw SlashCommandUsageError("Employee prompt exceeds the 100,000 character limit.");
  return text;
}

// Blank pieces are dropped, so "a, ,b," gives a and b. A value of only commas gives an empty list,
// which is still a given list and not the same as leaving the option out.
Strings tool_list(const std::string& value) {
  Strings tools;
  for (const std::string& piece : split(value, ",")) {
    if (std::string name = trim(piece); !name.empty()) tools.push_back(std::move(name));
  }
  return tools;
}

// Walks the tokens once, then checks the role and tools after the loop, so options may come in any
// order. A repeated option replaces its earlier value. Every failure is thrown as a usage error,
// and cmd_hire lets it pass to its own caller.
HireArguments parse_hire_arguments(const Strings& tokens) {
  HireArguments parsed;
  bool named = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    // Takes the following token, whatever it looks like, and moves i onto it so that the loop does
    // not read it again as an option or a name.
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= tokens.size())
        throw SlashCommandUsageError(fmt::format("{} requires a value. {}", token, hire_usage));
      return tokens[++i];
    };
    if (token == "--model") {
      // The id is optional here, so the next token is taken only when it does not start with "--".
      // "/hire ada --model" asks with the picker, while "/hire --model ada" reads ada as a model
      // id and leaves the name empty.
      parsed.model = "";
      if (i + 1 < tokens.size() && !tokens[i + 1].starts_with("--")) parsed.model = tokens[++i];
    } else if (token == "--profile") {
      parsed.role = value();
    } else if (token == "--prompt") {
      parsed.prompt = read_prompt(value());
    } else if (token == "--tools") {
      const std::string& list = value();
      parsed.inherit_tools = to_lower(list) == "inherit";
      // "inherit" in any case clears a list from an earlier --tools, and a later list clears the
      // inherit flag, so the two are never both set.
      parsed.tools = parsed.inherit_tools ? std::nullopt : std::optional(tool_list(list));
    } else if (token == "--terminal") {
      parsed.terminal = value();
    } else if (token.starts_with("--")) {
      throw SlashCommandUsageError(fmt::format("Unknown /hire option: {}", token));
    } else if (named) {
      // Only one bare word is accepted; a second one brings up the usage line.
      throw SlashCommandUsageError(hire_usage);
    } else {
      parsed.name = token;
      named = true;
    }
  }
  if (!parsed.role.empty() && !agents::get_role(parsed.role)) {
    Strings names;
    for (const agents::SpecialistRole& role : agents::list_roles()) names.push_back(role.name);
    throw SlashCommandUsageError(
        fmt::format("Unknown employee profile '{}'. Available: {}", parsed.role, join(names, ", ")));
  }
  if (parsed.tools) {
    const Strings unmatched = engine::entries_naming_no_tool(*parsed.tools);
    // The set sorts the unknown names and drops repeats before they are reported.
    const std::set<std::string> unknown(unmatched.begin(), unmatched.end());
    if (!unknown.empty())
      throw SlashCommandUsageError(fmt::format("Unknown employee tool(s): {}", join(unknown, ", ")));
  }
  return parsed;
}

/// The model and its provider, checked against the gateway's list; no value when the hire ends here.
std::optional<std::pair<std::string, std::string>> choose_model(const std::string& asked, const Json& sign_in) {
  // Without an id the picker is needed, so a terminal that cannot show it is refused before the
  // model list is fetched.
  if (asked.empty() && !terminal::is_interactive()) {
    console().print("[red]Interactive model selection is unavailable; use /hire <name> --model <model-id>.[/]");
    return std::nullopt;
  }
  std::optional<gateway::ModelCatalogue> catalogue;
  try {
    catalogue = fetch_models(sign_in);
  } catch (const ui::BlockingOperationCancelled&) {
    console().print("[dim]Hiring cancelled.[/]");
    return std::nullopt;
  }
  if (!catalogue) return std::nullopt;
  if (asked.empty()) {
    const auto choice = ui::show_model_selector({.models = catalogue->rows});
    // Closing the picker and choosing something other than a model both cancel the hire.
    if (!choice || choice->kind != ui::ModelChoice::Kind::model) {
      console().print("[dim]Hiring cancelled.[/]");
      return std::nullopt;
    }
    // The picker's "auto" row is returned without a provider. An "auto" typed by the user goes
    // through the id lookup below instead.
    if (choice->model.id == "auto") return std::pair{std::string("auto"), std::string()};
    return std::pair{choice->model.id, choice->model.provider};
  }
  // The id must match exactly, and the provider comes from the row that was found, so the user
  // never has to name it.
  const auto row = std::ranges::find(catalogue->rows, asked, &gateway::ModelRow::id);
  if (row == catalogue->rows.end()) {
    console().print_format("[red]Model '{}' is not in the backend's current available model list.[/]", asked);
    return std::nullopt;
  }
  return std::pair{row->id, row->provider};
}

// The refusals that need no model come first, then the model choice, which may fetch a list and
// wait for the user. Nothing is created before hire_employee, so every earlier return leaves no
// agent behind.
void cmd_hire(Invocation& call) {
  if (!runtime::seams().terminal_controller->local_admission_allowed())
    return console().print("[yellow]This terminal is controlled; hire from its controller or /term release first.[/]");
  const HireArguments parsed = parse_hire_arguments(call.args);
  // Applied only to a name that was given. Without one the hire goes on, and the card shows the
  // name the new employee ended up with.
  static const Regex valid_name(R"(^[A-Za-z0-9._-]{1,64}$)");
  if (!parsed.name.empty() && !valid_name.test(parsed.name)) {
    return console().print(
        "[red]Employee names may contain only letters, numbers, dot, underscore, and hyphen (max 64).[/]");
  }
  if (!parsed.name.empty() && runtime::get_agent(parsed.name))
    return console().print_format("[red]Agent '{}' already exists.[/]", parsed.name);

  // There may be no current agent; the hire then goes out with an empty caller id, depth 0 and the
  // root terminal as home.
  const runtime::AgentPtr caller = runtime::get_current_agent();
  const std::string home = or_default(runtime::agent_scope_terminal(caller), runtime::root_terminal);
  std::string terminal = parsed.terminal;
  // Both words become the home terminal's own name, so the next check refuses them just as it
  // refuses that name typed out.
  if (is_one_of(to_lower(terminal), {"here", "current"})) terminal = home;
  if (!terminal.empty() && terminal == home) {
    return console().print(
        "[red]A newly hired agent cannot be deployed directly into the current terminal. Omit --terminal or choose a "
        "different terminal.[/]");
  }
  // Without --model both strings stay empty and no model list is fetched.
  std::pair<std::string, std::string> model;
  if (parsed.model) {
    const auto chosen = choose_model(*parsed.model, call.repl.sign_in);
    if (!chosen) return;
    model = *chosen;
  }

  runtime::AgentPtr employee;
  try {
    // model_checked can be set in every case: a model that was named or picked came from the
    // fetched list in choose_model, and otherwise there is none to check.
    employee = agents::hire_employee({.caller_id = caller ? caller->id : "",
                                      .caller_depth = caller ? runtime::guarded(caller->depth) : 0,
                                      .name = parsed.name,
                                      .profile = parsed.role,
                                      .prompt = parsed.prompt,
                                      .model = model.first,
                                      .provider = model.second,
                                      .terminal = terminal,
                                      .tools = parsed.tools,
                                      .inherit_tools = parsed.inherit_tools,
                                      .session = call.repl.sign_in,
                                      .model_checked = true,
                                      .default_prompt = "prompts/agents/hired_employee.md"});
  } catch (const agents::DeploymentRefused& refusal) {
    return console().print_format(
        "[red]Could not deploy agent '{}' to terminal '{}'; it must be live and unoccupied.[/]", refusal.agent_id,
        terminal);
  } catch (const ValueError& refusal) {
    return console().print_text(refusal.what(), "red");
  }
  const std::string deployment = or_default(terminal, "private temporary terminal on assignment");
  print_employee_card(employee, fmt::format("Hired employee: {} → {}", employee->name, deployment), "green");
  // An empty terminal means the employee was hired undeployed, so the hint must first explain how
  // to give it a place to work.
  if (!terminal.empty()) {
    return console().print_text(
        fmt::format("Agent is deployed to {}. Start work with /station {} --task \"...\"", terminal, employee->id),
        "dim");
  }
  console().print_text(fmt::format("Agent is undeployed. Start temporary isolated work with /station {} --task "
                                   "\"...\", or deploy explicitly with /station {} <terminal>.",
                                   employee->id, employee->id),
                       "dim");
}

/// The roles are read when their completion is first asked for, not while the prompt is being set up.
Candidates role_rows(const std::string& /*fragment*/, const Strings& /*words*/) {
  Candidates roles;
  for (const agents::SpecialistRole& role : agents::list_roles()) roles.push_back({role.name, role.description});
  return roles;
}

}  // namespace

void register_hire_command() {
  // Only live terminals are offered because a deployment needs one. The list is just a help:
  // cmd_hire and hire_employee still decide whether the terminal is accepted.
  register_command("/hire",
                   {cmd_hire,
                    {{"...", flag_candidates({{"--profile", "Specialist role", role_rows},
                                              {"--prompt", "Prompt overlay file", path_candidates()},
                                              {"--tools", "Tool names, comma-separated, or inherit", tool_candidates()},
                                              {"--model", "Base model id; alone, choose one"},
                                              {"--terminal", "Deploy into this live terminal",
                                               terminal_candidates({.live_only = true})}})}}});
}

}  // namespace qorvane::commands
