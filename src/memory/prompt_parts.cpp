#include "memory/prompt_parts.hpp"

#include "base/lists.hpp"
#include "base/utf8.hpp"
#include "foundation/runtime_config.hpp"
#include "memory/memories/project_notes.hpp"
#include "memory/memories/recall.hpp"
#include "memory/skills/catalogue.hpp"
#include "memory/skills/loader.hpp"
#include "memory/skills/routing.hpp"

namespace qorvane::memory {
namespace {

using foundation::config_flag;

constexpr size_t catalogue_description_chars = 100;
constexpr size_t highlight_description_chars = 160;

bool is_dynamic() { return config_flag("dynamic_context"); }

size_t config_size(std::string_view key) {
  return static_cast<size_t>(std::max<int64_t>(foundation::config_int(key), 0));
}

std::string skill_line(const SkillMetadata& skill, const Strings& loaded, std::string_view flag, size_t limit) {
  return fmt::format("- {} [{}{}]: {}", skill.name, has_item(loaded, skill.name) ? "loaded" : "available", flag,
                     or_default(first_chars(skill.description, limit), "(no description)"));
}

/// A skill that goes with a tool is named whenever that tool is there, and never otherwise.
Strings skills_to_highlight(std::string_view task, const SkillCatalogue& catalogue, const Strings& loaded) {
  Strings pinned;
  Strings withheld;
  for (const SkillMetadata& skill : catalogue.skills) {
    if (!skill.requires_tool.empty()) (skill_is_available(skill) ? pinned : withheld).push_back(skill.name);
  }
  std::ranges::sort(pinned);
  const size_t limit = config_size("dynamic_skill_limit");
  Strings names = pinned;
  std::ranges::copy_if(skill_router::rank_local(task, limit), std::back_inserter(names),
                       [&](const std::string& name) { return !has_item(withheld, name); });
  names.insert(names.end(), loaded.begin(), loaded.end());
  names = unique_items(names);
  keep_first(names, limit + pinned.size());
  return names;
}

std::string relevant_skills(std::string_view task) {
  const auto catalogue = get_all_metadata();
  Strings loaded = loaded_skill_names();
  std::ranges::sort(loaded);
  const ReadAccess access;
  std::string lines;
  for (const std::string& name : skills_to_highlight(task, *catalogue, loaded)) {
    const SkillMetadata* skill = catalogue->find(name);
    if (skill == nullptr || !access.allows(skill->file())) continue;
    const auto* flag = skill->status == Status::stale ? ", STALE: verify against the current code" : "";
    lines += "\n" + skill_line(*skill, loaded, flag, highlight_description_chars);
  }
  if (lines.empty()) return {};
  return "Relevant skills for this task (metadata only; call `skill.load` for instructions):" + lines;
}

std::string routed_skills(std::string_view task, const Json& session) {
  const Strings names = config_flag("skill_route_highlight") ? skill_router::rank(task, session) : Strings();
  if (names.empty()) return {};
  return "★ Most relevant skills for this task (consider `skill.load` these first): " + join(names, ", ");
}

}  // namespace

PromptPart legacy_memory_parts(std::string_view task) {
  const auto notes = read_project_notes();
  if (!is_dynamic()) return {.slot = format_project_notes(notes)};
  return {.slot =
              "Legacy project memory is loaded on demand from `.qorvane/memory.json`; only matching summaries appear "
              "in live context.",
          .highlight = relevant_project_notes(task, notes, config_size("dynamic_memory_limit"))};
}

PromptPart persistent_memory_parts(std::string_view task, const Json& session) {
  PromptPart part;
  RecallOptions options{
      .session = session, .local_only = is_dynamic(), .budget_chars = config_size("mem_prompt_budget_chars")};
  if (options.local_only) {
    part.slot =
        "Persistent memory is loaded on demand. Only task-relevant summaries appear in live context; use `mem.list` "
        "and `mem.read` for details.";
    options.k = config_size("dynamic_memory_limit");
  } else {
    part.slot = get_memory_context();
  }
  if (config_flag("mem_recall_highlight")) best_effort([&] { part.highlight = relevant_block(task, options); });
  return part;
}

PromptPart skill_catalog_parts(std::string_view task, const Json& session) {
  PromptPart part;
  if (is_dynamic()) {
    part.slot =
        "Skills use progressive disclosure. Relevant skill summaries appear in live context; use `skill.list` to "
        "discover more and `skill.load` before relying on a skill's instructions.";
    best_effort([&] { part.highlight = relevant_skills(task); });
  } else {
    best_effort([&] { part = {describe_skills_for_prompt(), routed_skills(task, session)}; });
  }
  return part;
}

std::string describe_skills_for_prompt() {
  const auto skills = get_all_metadata()->by_name();
  if (skills.empty()) return {};
  const Strings loaded = loaded_skill_names();
  const ReadAccess access;
  std::string text = "Available skills. Load a relevant skill with `skill.load` before relying on its instructions:";
  for (const SkillMetadata& skill : skills) {
    if (skill_is_available(skill, access)) text += "\n  " + skill_line(skill, loaded, "", catalogue_description_chars);
  }
  return text;
}

}  // namespace qorvane::memory
