/*
 * Assembles the text about project notes, memories and skills that goes into a prompt, split into
 * a slot and a task-dependent highlight. The `dynamic_context` flag picks the mode: either the
 * slot carries the content itself, or it is a fixed pointer and the highlight carries what matches
 * the task. Skill text is rendered from a `SkillInputs` value taken beforehand, and the last
 * rendering is reused while those inputs compare equal. Anything new that affects the rendered
 * text must therefore become part of `SkillInputs` and its comparison.
 */
#include "memory/prompt_parts.hpp"

#include "base/lists.hpp"
#include "base/locked.hpp"
#include "base/utf8.hpp"
#include "foundation/runtime_config.hpp"
#include "memory/memories/project_notes.hpp"
#include "memory/memories/recall.hpp"
#include "memory/skills/catalogue.hpp"
#include "memory/skills/loader.hpp"
#include "memory/skills/routing.hpp"
#include "runtime/tool_registry.hpp"

namespace qorvane::memory {
namespace {

using foundation::config_flag;

constexpr size_t catalogue_description_chars = 100;
constexpr size_t highlight_description_chars = 160;
constexpr size_t routed_skill_count = 3;

bool is_dynamic() { return config_flag("dynamic_context"); }

size_t config_size(std::string_view key) {
  // Negative settings become 0 first, since -1 cast to an unsigned size would turn into a huge
  // limit.
  return static_cast<size_t>(std::max<int64_t>(foundation::config_int(key), 0));
}

// The flag follows the state inside the brackets, so it brings its own comma: "- deploy
// [available, STALE: verify against the current code]: Ships a build".
std::string skill_line(const SkillMetadata& skill, const Strings& loaded, std::string_view flag, size_t limit) {
  return fmt::format("- {} [{}{}]: {}", skill.name, has_item(loaded, skill.name) ? "loaded" : "available", flag,
                     or_default(first_chars(skill.description, limit), "(no description)"));
}

/// What a skill section is rendered from. The catalogue is never changed, only replaced, so the same one under
/// the same rules, with the same skills loaded and the same tools there, renders the same.
struct SkillInputs {
  std::shared_ptr<const SkillCatalogue> catalogue;
  Strings loaded;
  ReadAccess access;
  std::string tools;  ///< of each skill that needs a tool, whether it is registered
  std::string task;   ///< empty for the catalogue, which does not depend on it
  size_t limit = 0;

  // Gathers everything a rendering depends on at one moment. With three skills that need a tool,
  // the second of them missing, `tools` is "+-+"; the signs follow catalogue order and mean
  // something only next to the same catalogue.
  static SkillInputs now(std::string_view task = {}, size_t limit = 0) {
    SkillInputs inputs{
        .catalogue = get_all_metadata(), .loaded = loaded_skill_names(), .task = std::string(task), .limit = limit};
    for (const SkillMetadata& skill : inputs.catalogue->skills) {
      if (!skill.requires_tool.empty()) inputs.tools += runtime::get_registry().get(skill.requires_tool) ? '+' : '-';
    }
    return inputs;
  }
  bool operator==(const SkillInputs& other) const {
    // Catalogues are compared by pointer, so a reloaded one with equal content simply renders
    // again.
    return catalogue == other.catalogue && loaded == other.loaded && tools == other.tools && task == other.task &&
           limit == other.limit && access.same_rules(other.access);
  }
};

/// The text last rendered, given back while its inputs stay the same.
class RenderedSkills {
 public:
  template <class Render>
  std::string get(SkillInputs inputs, Render&& render) {
    // The lock covers the comparison and the copy, and is released before rendering. Two threads
    // may thus render at once, and the later to finish is remembered. If `render` throws, the
    // earlier text stays.
    if (const auto last = last_.lock(); *last && (*last)->inputs == inputs) return (*last)->text;
    std::string text = render(inputs);
    last_.set(Last{std::move(inputs), text});
    return text;
  }

 private:
  struct Last {
    SkillInputs inputs;
    std::string text;
  };
  Locked<std::optional<Last>> last_;
};

/// A skill that goes with a tool is named whenever that tool is there, and never otherwise.
Strings skills_to_highlight(const SkillInputs& inputs, const Strings& loaded) {
  const SkillCatalogue& catalogue = *inputs.catalogue;
  Strings pinned;
  Strings withheld;
  for (const SkillMetadata& skill : catalogue.skills) {
    // Skills that need no tool go in neither list and compete by rank alone.
    if (!skill.requires_tool.empty())
      (skill_is_available(skill, inputs.access) ? pinned : withheld).push_back(skill.name);
  }
  std::ranges::sort(pinned);
  const size_t limit = inputs.limit;
  Strings names = pinned;
  // The ranking knows nothing of the withheld names, so they are taken out of its result here.
  std::ranges::copy_if(skill_router::rank_local(inputs.task, limit, inputs.catalogue), std::back_inserter(names),
                       [&](const std::string& name) { return !has_item(withheld, name); });
  names.insert(names.end(), loaded.begin(), loaded.end());
  names = unique_items(names);
  // Pinned skills come on top of the limit: with a limit of 5 and 2 pinned, up to 7 names remain.
  // They stand first and so cannot be cut, while loaded skills stand last and go first. Duplicates
  // are removed beforehand, or a skill both pinned and ranked would take two places.
  keep_first(names, limit + pinned.size());
  return names;
}

std::string relevant_skills(const SkillInputs& inputs) {
  const auto& catalogue = inputs.catalogue;
  Strings loaded = inputs.loaded;
  // Sorted so that the order in which skills were loaded does not decide their order in the
  // prompt.
  std::ranges::sort(loaded);
  std::string lines;
  for (const std::string& name : skills_to_highlight(inputs, loaded)) {
    const SkillMetadata* skill = catalogue->find(name);
    // Judged by the file that its fields were read from, as the catalogue is.
    if (skill == nullptr || !inputs.access.allows_real(skill->file().native()) ||
        !inputs.access.allows_real(skill->real_file.native())) {
      continue;
    }
    const auto* flag = skill->status == Status::stale ? ", STALE: verify against the current code" : "";
    lines += "\n" + skill_line(*skill, loaded, flag, highlight_description_chars);
  }
  // When each name was filtered out, the heading is dropped as well.
  if (lines.empty()) return {};
  return "Relevant skills for this task (metadata only; call `skill.load` for instructions):" + lines;
}

std::string routed_skills(std::string_view task, const Json& session,
                          const std::shared_ptr<const SkillCatalogue>& catalogue) {
  // With the flag off no ranking is asked for, and the empty list ends in an empty highlight.
  const Strings names = config_flag("skill_route_highlight")
                            ? skill_router::rank(task, session, routed_skill_count, catalogue)
                            : Strings();
  if (names.empty()) return {};
  return "★ Most relevant skills for this task (consider `skill.load` these first): " + join(names, ", ");
}

/// The whole catalogue, as far as the prompt may offer it.
std::string catalogue_text(SkillInputs inputs) {
  // Separate from the cache of the highlights: each holds a single text, so sharing one would make
  // the two push each other out.
  static RenderedSkills rendered;
  return rendered.get(std::move(inputs), [](const SkillInputs& taken) -> std::string {
    const auto skills = taken.catalogue->by_name();
    if (skills.empty()) return {};
    std::string text = "Available skills. Load a relevant skill with `skill.load` before relying on its instructions:";
    for (const SkillMetadata& skill : skills) {
      if (skill_is_available(skill, taken.access)) {
        text += "\n  " + skill_line(skill, taken.loaded, "", catalogue_description_chars);
      }
    }
    return text;
  });
}

}  // namespace

PromptPart legacy_memory_parts(std::string_view task) {
  const auto notes = read_project_notes();
  // Outside dynamic mode all notes go into the slot, so no highlight is needed.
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
    // Set in dynamic mode only; otherwise `k` keeps the default of `RecallOptions`.
    options.k = config_size("dynamic_memory_limit");
  } else {
    part.slot = get_memory_context();
  }
  if (config_flag("mem_recall_highlight"))
    best_effort("highlight relevant memories", [&] { part.highlight = relevant_block(task, options); });
  return part;
}

PromptPart skill_catalog_parts(std::string_view task, const Json& session) {
  PromptPart part;
  if (is_dynamic()) {
    part.slot =
        "Skills use progressive disclosure. Relevant skill summaries appear in live context; use `skill.list` to "
        "discover more and `skill.load` before relying on a skill's instructions.";
    static RenderedSkills rendered;
    best_effort("highlight relevant skills", [&] {
      part.highlight = rendered.get(SkillInputs::now(task, config_size("dynamic_skill_limit")), relevant_skills);
    });
  } else {
    best_effort("list the skill catalogue", [&] {
      SkillInputs inputs = SkillInputs::now();
      // Kept aside because `inputs` is moved away in the first element of the next line, before
      // the second is evaluated. It also makes the list and the routing work on the same
      // catalogue. If either of them throws, `part` is not assigned and both texts stay empty.
      const auto catalogue = inputs.catalogue;
      part = {catalogue_text(std::move(inputs)), routed_skills(task, session, catalogue)};
    });
  }
  return part;
}

// Unlike the parts above, this lets an exception reach the caller.
std::string describe_skills_for_prompt() { return catalogue_text(SkillInputs::now()); }

}  // namespace qorvane::memory
