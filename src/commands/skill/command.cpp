// /skill: listing, trusting, loading and creating skills.

#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/replies.hpp"
#include "commands/skill/manager.hpp"
#include "foundation/paths.hpp"
#include "memory/skills/catalogue.hpp"
#include "memory/skills/executable.hpp"
#include "memory/skills/loader.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"
#include "tui/screen.hpp"
#include "ui/question.hpp"
#include "ui/select_dialog.hpp"

namespace qorvane::commands {
namespace {

namespace trust = safety::trust;
using memory::SkillMetadata;
using tui::console;

// Which skills a picker or a completion offers, by whether they are loaded now.
enum class Among { all, loaded, unloaded };

std::vector<SkillMetadata> skills_among(Among among) {
  auto skills = memory::get_all_metadata()->by_name();
  if (among == Among::all) return skills;
  const Strings loaded = memory::loaded_skill_names();
  // The comparison serves both remaining cases. For loaded, it erases skills whose membership is
  // not true; for unloaded, those whose membership is not false.
  std::erase_if(skills,
                [&](const SkillMetadata& skill) { return has_item(loaded, skill.name) != (among == Among::loaded); });
  return skills;
}

// Prints one line for each result, or the given text when there are none, so that a bulk action is
// never silent.
void report_all(const memory::SkillResults& results, std::string_view if_none) {
  if (results.empty()) console().print_text(if_none, "dim");
  for (const memory::SkillResult& result : results) print_outcome(result.outcome);
}

std::string no_skills() { return "No skills in " + foundation::skills_dir().native(); }

/// The name on the line, else the one picked. Says so when there is none.
std::optional<std::string> chosen_name(const Invocation& call, const std::string& title, Among among) {
  // A typed name is returned as it is, without a check that such a skill exists. That is left to
  // the caller's own lookup or load.
  if (!call.arg(1).empty()) return call.arg(1);
  const auto describe = [](const SkillMetadata& skill) {
    return ui::Choice{tui::escape(skill.name), tui::escape(or_default(skill.description, "(no description)"))};
  };
  const auto skills = skills_among(among);
  // The reason for an empty list depends on the filter: no skills at all, none loaded, or none
  // left to load.
  const std::string none = among == Among::all      ? no_skills()
                           : among == Among::loaded ? "No skill is loaded: nothing to unload."
                                                    : "Every skill is loaded already.";
  if (!can_offer(skills.size(), none, fmt::format("{} {} <name>", call.action, call.subcommand()))) return std::nullopt;
  if (const auto skill = ui::choose_record(skills, title, describe, {.search = true})) return skill->name;
  console().print_text("Skill selection cancelled.", "dim");
  return std::nullopt;
}

/// As `chosen_name`, for a skill that has code to trust.
std::optional<SkillMetadata> chosen_executable(const Invocation& call, const std::string& title) {
  const auto name = chosen_name(call, title, Among::all);
  if (!name) return std::nullopt;
  // The catalogue is kept in a local while the found pointer is in use, and the record is returned
  // by value, so callers do not depend on the catalogue.
  const auto catalogue = memory::get_all_metadata();
  const SkillMetadata* skill = catalogue->find(*name);
  if (skill == nullptr) {
    console().print_format("[red]Unknown skill: {}[/]", *name);
    return std::nullopt;
  }
  // Trust applies to code only, so a skill that holds just documentation ends here with a note and
  // an empty result. Both trust and revoke pass through this check.
  if (memory::is_executable_skill(skill->dir_path)) return *skill;
  console().print_text("Documentation-only skills do not require executable trust.", "dim");
  return std::nullopt;
}

void list_skills() {
  const auto skills = skills_among(Among::all);
  if (skills.empty()) return console().print_text(no_skills() + "\nCreate one with: /skill new <name>", "dim");
  for (const SkillMetadata& skill : skills) {
    console().print_format("[bold]{}[/] [dim]({})[/]", skill.name, skill.dir_path.native());
    if (!skill.description.empty()) console().print_format("  [dim]{}[/]", skill.description);
    const auto tools = memory::registered_tools(skill);
    for (const runtime::ToolPtr& tool : tools)
      console().print_format("  [cyan]{}[/] — {}", tool->name, tool->description);
    // Shown whenever no tools are registered for the skill, so the line alone does not tell a
    // skill on standby from one without code.
    if (tools.empty()) console().print_text("  (standby/documentation-only)", "yellow");
  }
}

// Shows what would be trusted and asks. Without a terminal on stdin nobody can answer, so the
// reply is no, and only --yes can grant trust there.
bool user_trusts(const SkillMetadata& skill, const trust::ExtensionStatus& status, const Strings& capabilities) {
  if (!tui::stdin_is_terminal()) return false;
  std::string body =
      fmt::format("Skill: {}\nFile: {}\nSHA-256: {}\n", skill.name, status.realpath.native(), status.sha256);
  for (const auto& [path, hash] : status.related) {
    // Of the related files only Python modules are listed, each with the first 16 characters of
    // its hash. The main file's hash is shown in full above.
    if (path.ends_with(".py")) body += fmt::format("Module: {} ({:.16}…)\n", path, hash);
  }
  body += fmt::format("\nCapabilities: {}\n\nThis Python executes with your local account permissions.",
                      Json(capabilities).literal());
  return ui::confirm({.title = "Trust executable skill",
                      .body = body,
                      .question = "Trust this exact skill hash?",
                      .waits_for_answer = true});
}

// The status is read once and that same snapshot serves the manifest check, the dialog and the
// final trust call. Reading it again after the question could record a hash the user was not
// shown.
void trust_skill(const Invocation& call) {
  const auto skill = chosen_executable(call, "Trust Skill");
  if (!skill) return;
  const trust::ExtensionStatus shown = memory::skill_trust_status(*skill);
  Strings capabilities;
  // The manifest is loaded before the question and also with --yes, so a skill whose manifest
  // raises ValueError is not trusted either way.
  try {
    capabilities = memory::load_skill_manifest(*skill, shown);
  } catch (const ValueError& error) {
    return console().print_text(error.what(), "red");
  }
  // With --yes the dialog is not opened at all, because the first test already decides.
  if (!call.has_flag("--yes") && !user_trusts(*skill, shown, capabilities)) {
    return console().print_text("Skill not trusted.", "yellow");
  }
  console().print_text(fmt::format("Trusted {} at {:.16}…", skill->name, trust::trust_extension(shown).sha256),
                       "green");
}

void revoke_skill(const Invocation& call) {
  const auto skill = chosen_executable(call, "Revoke Skill");
  if (!skill) return;
  // Unloading comes first, so the skill is not left loaded once its trust is withdrawn. The
  // outcome is not looked at, since a skill that was not loaded can still have trust to revoke.
  memory::unload_skill(skill->name);
  console().print(trust::revoke_extension(memory::skill_trust_kind, skill->name) ? "[green]Skill trust revoked.[/]"
                                                                                 : "[dim]Skill was not trusted.[/]");
}

void load(const Invocation& call) {
  if (const auto name = chosen_name(call, "Load Skill", Among::unloaded)) print_outcome(memory::load_skill(*name));
}

void unload(const Invocation& call) {
  // The word is matched in any letter case and before the name lookup, so a skill that is itself
  // called "all" cannot be unloaded by typing its name.
  if (to_lower(call.arg(1)) == "all") return report_all(memory::unload_all_skills(), "No skills are loaded.");
  if (const auto name = chosen_name(call, "Unload Skill", Among::loaded)) print_outcome(memory::unload_skill(*name));
}

void create(const std::string& name) {
  if (name.empty()) return console().print_text("Usage: /skill new <name>", "yellow");
  const Outcome created = memory::install_template(name);
  print_outcome(created);
  // The hint about the next steps makes sense only when the template was installed; a failure has
  // already been printed.
  if (!created) return;
  // The argument {0} is used twice, so for "demo" the hint names /skill trust demo and /skill load
  // demo, in the order they have to be run.
  console().print_text(
      fmt::format("Edit skill.py and extension.json, then run /skill trust {0} and /skill load {0}", name), "dim");
}

// Picks the handler from the first word, with "manager" standing in when there is none. An unknown
// word falls through to the usage line.
void cmd_skill(Invocation& call) {
  const std::string action = call.subcommand("manager");
  // The manager needs a terminal for both input and output. When either is redirected, the same
  // command prints the plain list instead.
  if (action == "manager" && tui::stdin_is_terminal() && console().is_terminal()) return show_skill_manager();
  if (action == "manager" || action == "list") return list_skills();
  if (action == "trust") return trust_skill(call);
  if (action == "revoke") return revoke_skill(call);
  if (action == "load") return load(call);
  if (action == "unload") return unload(call);
  // Reloading takes no name: it covers all skills and reports each result.
  if (action == "reload") return report_all(memory::reload_all(), no_skills());
  if (action == "new") return create(call.arg(1));
  if (action == "dir") return console().print_text(foundation::skills_dir().native());
  console().print_text(
      "Usage: /skill [manager|list|trust <name>|revoke <name>|load <name>|unload <name>|unload all|reload|new "
      "<name>|dir]",
      "yellow");
}

// The filter is captured by value because the provider outlives this call. Skills are looked up at
// each request, so the rows follow what is loaded at that moment. The typed fragment is ignored
// here, and all matching skills are returned.
Provider skill_candidates(Among among) {
  return [among](const std::string& /*fragment*/, const Strings& /*words*/) {
    Candidates rows;
    for (const SkillMetadata& skill : skills_among(among))
      rows.push_back({skill.name, or_default(skill.description, "skill")});
    return rows;
  };
}

}  // namespace

void register_skill_command() {
  // "unload" has two entries, the loaded skills and the fixed word "all" that unload treats
  // specially. "load" offers only skills that are not loaded yet.
  register_command("/skill", {cmd_skill,
                              {{"trust|revoke", skill_candidates(Among::all)},
                               {"load", skill_candidates(Among::unloaded)},
                               {"unload", skill_candidates(Among::loaded)},
                               {"unload", static_candidates({{"all", "Unload every loaded skill"}})},
                               {"trust *", yes_flag()}}});
}

}  // namespace qorvane::commands
