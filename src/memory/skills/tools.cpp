/*
 * Connects the `skill.*` tools to the catalogue, the loader and the store of learned skills. A
 * handler reads its arguments, calls one of those and passes the message of the Outcome on as a
 * result or an error. The two listings share one path from metadata to rows and differ in their
 * source and row function. The handlers have no linkage outside this unit, so they are reached
 * through the table in register_skill_tools.
 */
#include "memory/tools.hpp"

#include "memory/skills/catalogue.hpp"
#include "memory/skills/learned.hpp"
#include "memory/skills/loader.hpp"
#include "memory/skills/shipped.hpp"
#include "memory/tool_support.hpp"
#include "runtime/tool_registry.hpp"
#include "script/host.hpp"

namespace qorvane::memory {
namespace {

using runtime::text_arg;
using runtime::tool_error;
using runtime::tool_ok;
using runtime::ToolCtx;
using runtime::ToolResult;

// Whether a skill is loaded is not part of its metadata, so the loader is asked while the row is
// built. skill_load reuses this row for its answer.
Json catalogue_row(const SkillMetadata& skill) {
  return Json::object({{"name", skill.name},
                       {"description", skill.description},
                       {"version", skill.version},
                       {"loaded", has_item(loaded_skill_names(), skill.name)},
                       {"path", skill.dir_path.native()},
                       {"managed_by", skill.managed_by},
                       {"scope", skill_scope_names.name(skill.scope)},
                       {"learned", skill.learned},
                       {"status", to_string(skill.status)},
                       {"evidence", skill.evidence},
                       {"stale_reason", skill.stale_reason},
                       {"helpful", skill.helpful},
                       {"harmful", skill.harmful}});
}

// The path here is that of the skill's Markdown file, while catalogue_row gives the directory.
// This row also names the successor of a superseded skill.
Json learned_row(const SkillMetadata& skill) {
  return Json::object({{"name", skill.name},
                       {"description", skill.description},
                       {"scope", skill_scope_names.name(skill.scope)},
                       {"status", to_string(skill.status)},
                       {"evidence", skill.evidence},
                       {"stale_reason", skill.stale_reason},
                       {"superseded_by", skill.superseded_by},
                       {"helpful", skill.helpful},
                       {"harmful", skill.harmful},
                       {"path", skill.file().native()}});
}

// Rows keep the order of the input, and no skills give an empty array with a count of 0. The row
// function is a plain pointer, so it cannot carry state.
ToolResult list_result(const std::vector<SkillMetadata>& skills, Json (*row_of)(const SkillMetadata&)) {
  Json::Array rows;
  std::ranges::transform(skills, std::back_inserter(rows), row_of);
  return rows_result(rows);
}

ToolResult skill_list(const Json& /*args*/, ToolCtx& /*ctx*/) {
  // The temporary catalogue lives until list_result has returned, so the rows can be built from it
  // without a local.
  return list_result(get_all_metadata()->shown_by_name(), catalogue_row);
}

ToolResult skill_learned(const Json& args, ToolCtx& /*ctx*/) {
  return list_result(learned_skills(runtime::flag_arg(args, "include_retired")), learned_row);
}

ToolResult skill_load(const Json& args, ToolCtx& /*ctx*/) {
  const std::string name = text_arg(args, "name");
  if (name.empty()) return runtime::missing_argument("name");
  const Outcome loaded = load_skill(name);
  if (!loaded) return tool_error(loaded.message);
  // Fetched after the load and kept in a local, so that it outlives the use of the pointer that
  // find returns.
  const auto catalogue = get_all_metadata();
  const SkillMetadata* skill = catalogue->find(name);
  // Loading may succeed for a name that the catalogue does not hold. The answer then has a row
  // with just the name and the loaded flag.
  return tool_ok(
      loaded.message,
      {{"skill", skill != nullptr ? catalogue_row(*skill) : Json::object({{"name", name}, {"loaded", true}})},
       {"instruction", "The skill is now loaded. Continue the task using its instructions from the next model turn."}});
}

ToolResult unload_every_skill() {
  Strings names;
  // Only skills whose unloading succeeded are named: with a and b the message is "unloaded 2
  // skill(s): a, b".
  for (const auto& [name, outcome] : unload_all_skills()) {
    if (outcome) names.push_back(name);
  }
  if (names.empty()) return tool_ok("no skills were loaded");
  return tool_ok(fmt::format("unloaded {} skill(s): {}", names.size(), join(names, ", ")),
                 {{"instruction",
                   "All loaded skills are now unloaded; their instructions and tools are gone from the next turn."}});
}

ToolResult skill_unload(const Json& args, ToolCtx& /*ctx*/) {
  const std::string name = text_arg(args, "name");
  // An empty name means all skills here, whereas skill_load refuses it.
  if (name.empty()) return unload_every_skill();
  const Outcome unloaded = unload_skill(name);
  if (!unloaded) return tool_error(unloaded.message);
  return tool_ok(
      unloaded.message,
      {{"instruction",
        "The skill is now unloaded; its instructions and tools are no longer available from the next turn."}});
}

ToolResult skill_save(const Json& args, ToolCtx& ctx) {
  const std::string name = text_arg(args, "name");
  // Any other word than "user", or none at all, means the project scope, so a save reaches the
  // user's root only on request.
  const SkillScope scope = text_arg(args, "scope") == "user" ? SkillScope::user : SkillScope::project;
  // The citations are resolved first and then handed to the lambda, which moves them into the new
  // skill. The lambda runs before save_with_evidence returns, so it may refer to the locals here.
  const Outcome saved = save_with_evidence(args, ctx, [&](Evidence evidence) {
    return write_learned_skill({.name = name,
                                .description = text_arg(args, "description"),
                                .body = text_arg(args, "body"),
                                .scope = scope,
                                .evidence = std::move(evidence)});
  });
  if (!saved) return tool_error(saved.message);
  // On success the store's message is the path, which is why it also fills the `path` field below.
  std::string result = fmt::format("saved skill '{}' [{}] -> {}", name, skill_scope_names.name(scope), saved.message);
  // A name is one skill: the saved one now stands where the program's own was.
  if (is_file(shipped_skills_dir() / name / "SKILL.md")) result += "; it shadows the shipped skill " + name;
  // The older skill is retired only after the new one is saved, so a failed save leaves it in
  // place. A failed retirement does not undo the save or turn the result into an error; its
  // message is appended instead.
  if (const std::string older = text_arg(args, "supersedes"); !older.empty()) {
    // The third argument records the successor. skill_forget passes none, as nothing replaces a
    // forgotten skill.
    const Outcome retired = retire_skill(older, "superseded by " + name, name);
    result += "; " + (retired ? "retired " + older : retired.message);
  }
  return tool_ok(result, {{"path", saved.message}});
}

ToolResult skill_forget(const Json& args, ToolCtx& /*ctx*/) {
  const std::string name = text_arg(args, "name");
  const std::string reason = text_arg(args, "reason");
  // The name is checked before the reason, so a call with neither reports the name.
  if (name.empty()) return runtime::missing_argument("name");
  if (reason.empty()) {
    return tool_error("a reason is required — a retirement with no recorded reason cannot be reviewed later");
  }
  return result_of(retire_skill(name, reason));
}

}  // namespace

void register_skill_tools() {
  runtime::bind_tools("skill", {{"skill.list", skill_list},
                                {"skill.load", skill_load},
                                {"skill.unload", skill_unload},
                                {"skill.save", skill_save},
                                {"skill.forget", skill_forget},
                                {"skill.learned", skill_learned}});
  // Lets a skill's script fetch a reference text. The two arguments go to load_reference in the
  // order given, and further ones are ignored.
  script::provide("skills.load_reference", [](const script::Value::List& arguments) -> script::Value {
    return load_reference(arguments.at(0).text(), arguments.at(1).text());
  });
}

}  // namespace qorvane::memory
