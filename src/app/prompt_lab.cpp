/*
 * Connects Prompt Lab to the engine: a registered factory builds an observer for a turn, and the
 * lab's tools and the `/prompt` command are registered beside it. Before a prompt the observer
 * fills in the lab's part of the text; while a turn runs it can turn a typed `/prompt` line into a
 * branch of the conversation. A separate start-up check warns of overlays that this account never
 * activated.
 */
#include "app/prompt_lab.hpp"

#include "base/text.hpp"
#include "commands/arguments.hpp"
#include "commands/families.hpp"
#include "engine/seams.hpp"
#include "engine/system_prompt.hpp"
#include "engine/turn.hpp"
#include "labs/prompt/optimizer.hpp"
#include "labs/prompt/store.hpp"
#include "labs/prompt/tools.hpp"
#include "labs/prompt/workers.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"

namespace qorvane::app {
namespace {

namespace lab = labs::prompt_lab;

/// The words after "/prompt" that name a subcommand rather than an issue.
bool names_subcommand(std::string_view rest) {
  // Entries must be lower case, because the typed word is lowered before the lookup. A subcommand
  // left out here would be captured as an issue when typed during a turn.
  static const std::set<std::string, std::less<>> words{
      "use",     "chat",    "help",     "open",     "test",     "review",   "status",   "disable",
      "patches", "profile", "activate", "branches", "profiles", "rollback", "fail",     "list",
      "apply",   "skill",   "export",   "discard",  "install",  "publish",  "feedback", "optimize"};
  // Only the first word counts: "Use v2" gives "use" and matches, "answers too long" gives
  // "answers" and does not. An empty rest matches nothing, so a bare "/prompt" is captured.
  return words.contains(to_lower(first_line(split_once(trim(rest), " ").first)));
}

class PromptLabObserver : public engine::TurnObserver {
 public:
  void before_prompt(engine::Turn& turn, const engine::Step& /*step*/, engine::PromptParts& parts) override {
    // Lives to the end of the method, so that both sections below are built under this turn's lab
    // root.
    lab::ProjectScope scope(turn.state->text("_prompt_lab_root"));
    parts.prompt_lab = lab::get_prompt_lab_section() + labs::prompt_opt::get_prompt_opt_section();
  }

  /// "/prompt" or "/prompt <issue>" during a turn captures it as it stands; subcommands wait for the prompt.
  bool take_lab_command(engine::Turn& turn, const std::string& line) override {
    // The space in the second test keeps a word such as "/prompts" out; false leaves the line
    // unhandled here.
    if (line != "/prompt" && !line.starts_with("/prompt ")) return false;
    const std::string rest = trim(line.substr(7));
    if (names_subcommand(rest)) return false;
    const std::string issue =
        or_default(commands::decode_text_arg(rest), "Review the latest AI behavior and identify what should improve");
    const Json branch =
        lab::create_branch(issue, {.deps = turn.deps, .session = turn.session}, Json(turn.chat_history->snapshot()));
    const std::string worker = branch["worker_agent_id"].text();
    turn.console().print(fmt::format("[cyan]Prompt Lab branch {} captured{}.[/]", tui::escape(branch["id"].text()),
                                     worker.empty() ? "" : "; worker " + tui::escape(worker) + " is diagnosing it"));
    return true;
  }
};

}  // namespace

void wire_prompt_lab() {
  engine::seams().observers.emplace_back([](engine::Turn&) -> std::unique_ptr<engine::TurnObserver> {
    labs::prompt_opt::restore_state();
    return std::make_unique<PromptLabObserver>();
  });
  lab::register_prompt_lab_tools();
  commands::register_prompt_command();
}

void name_unactivated_overlays() {
  const Strings ids = lab::unactivated_overlays();
  if (ids.empty()) return;
  tui::console().print_format(
      "[yellow]The project's prompt profile {} adds overlays that this account never activated: {}. They go into "
      "every request; review them with /prompt profiles, or turn one off with /prompt disable {}.[/]",
      tui::escape(lab::get_active_profile()["name"].text()), tui::escape(join(ids, ", ")), tui::escape(ids.front()));
}

}  // namespace qorvane::app
