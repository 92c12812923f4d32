/*
 * Brings the Python tools of a skill into the tool registry and takes them out again.
 * `start_skill_tools` takes one trust status, reads the manifest from the sources in it, runs the
 * entry file from the same status and registers what `get_tools()` returns under the skill's
 * prefix. The helpers throw, and the public function turns that into an `Outcome` after rolling
 * back through `stop_skill_tools`. The skill's tool source and its module name tie the two
 * directions together. `install_template` stands apart and only writes a skeleton to start from.
 */
#include "memory/skills/executable.hpp"

#include "base/data.hpp"
#include "base/regex.hpp"
#include "foundation/paths.hpp"
#include "memory/skills/catalogue.hpp"
#include "runtime/script_tool.hpp"
#include "runtime/tool_registry.hpp"
#include "script/host.hpp"

namespace qorvane::memory {
namespace {

using runtime::get_registry;
using runtime::Tool;
using safety::trust::ExtensionStatus;

// Loading and discarding must agree on this name. The prefix keeps a skill called "json" from
// taking the place of Python's own module.
std::string module_name(const SkillMetadata& skill) { return "qorvane_skill_" + skill.name; }

script::Value::List run_tool_file(const SkillMetadata& skill, const ExtensionStatus& status) {
  // Code comes from the sources held in `status` and is not read from the disk again, so an edit
  // made after the trust check does not run.
  const script::Value module = script::load_module({.name = module_name(skill),
                                                    .entry = {status.realpath, status.source},
                                                    .files = status.related_sources,
                                                    .on_search_path = true});
  const script::Value get_tools = module.attr("get_tools");
  if (!get_tools.callable()) throw ValueError("no get_tools()");
  const script::Value records = get_tools.call();
  // None means a skill with no tools, which is no error; any other value that is not a sequence
  // is.
  if (records.is_none()) return {};
  if (!records.is_sequence()) throw ValueError("get_tools() must return a list or tuple");
  return records.items();
}

/// Puts the tool under the skill's name and holds it to the manifest.
Tool prepare_tool(const script::Value& record, const SkillMetadata& skill, const Strings& declared) {
  static const Regex valid_name("[A-Za-z0-9._-]{1,160}");
  auto tool = runtime::tool_from_script(record);
  if (!tool) throw ValueError("get_tools() returned a non-Tool value");
  // Must come before the renaming, since the inference goes by the name that the skill itself
  // gave. Inferred capabilities are held to the manifest below just like stated ones.
  if (tool->capabilities.empty()) tool->capabilities = runtime::infer_capabilities(tool->name);
  const std::string prefix = fmt::format("skill.{}.", skill.name);
  // For a skill "notes", both "search" and ".search" become "skill.notes.search", and a name that
  // already has the prefix stays as it is. The 160 characters allowed below include the prefix.
  if (!tool->name.starts_with(prefix)) tool->name = prefix + trim_left(tool->name, ".");
  if (!valid_name.full_match(tool->name)) throw ValueError("invalid tool name: " + quote_literal(tool->name));
  // The key by which `stop_skill_tools` and `registered_tools` find the tool again.
  tool->source = skill.tool_source();
  tool->trust_level = runtime::TrustLevel::trusted_extension;

  Strings missing(tool->capabilities.begin(), tool->capabilities.end());
  // What remains is what the tool wants beyond the manifest. A tool with A and B under a manifest
  // that lists only A is refused because of B; declaring more than is used is fine.
  std::erase_if(missing, [&](const std::string& label) { return has_item(declared, label); });
  if (!missing.empty()) {
    throw ValueError(fmt::format("{}: tool {} requests undeclared capabilities: {}", skill.name, tool->name,
                                 Json(missing).literal()));
  }
  return std::move(*tool);
}

void register_tools(const SkillMetadata& skill, const ExtensionStatus& status, const Strings& declared) {
  std::vector<Tool> tools;
  for (const script::Value& record : run_tool_file(skill, status)) {
    Tool tool = prepare_tool(record, skill, declared);
    // Compared after the prefix is added, so "search" and ".search" from one skill clash here.
    if (get_registry().get(tool.name) || std::ranges::count(tools, tool.name, &Tool::name) > 0) {
      throw ValueError("tool name is already registered: " + tool.name);
    }
    tools.push_back(std::move(tool));
  }
  // A second pass, so that a bad tool late in the list is found before any is registered. If a
  // registration itself fails, the caller's rollback withdraws the earlier ones.
  for (const Tool& tool : tools) {
    if (!get_registry().register_tool(tool, false)) throw ValueError("failed to register tool: " + tool.name);
  }
}

}  // namespace

ExtensionStatus skill_trust_status(const SkillMetadata& skill) {
  std::vector<Path> related{skill.dir_path / SKILL_MANIFEST};
  for (const Path& file : skill_files(skill.dir_path)) {
    // Paths are relative to the skill's folder, so only the top `skill.py` is left out, being
    // passed separately as the entry; a `lib/skill.py` is still covered.
    if (file.extension() == ".py" && file != SKILL_ENTRYPOINT) related.push_back(skill.dir_path / file);
  }
  return safety::trust::extension_status(skill_trust_kind, skill.name, skill.dir_path / SKILL_ENTRYPOINT, related);
}

Strings load_skill_manifest(const SkillMetadata& skill, const ExtensionStatus& status) {
  // Without a hash there are no sources to rely on, and the status already says why.
  if (status.sha256.empty()) throw ValueError(status.reason);
  const Path path = skill.dir_path / SKILL_MANIFEST;
  // The sources are looked up by real path, so a skill folder reached through a link needs
  // resolving first.
  const auto source = status.related_sources.find(real_path(skill.dir_path) / SKILL_MANIFEST);
  if (source == status.related_sources.end()) throw ValueError("missing trusted extension manifest: " + path.native());
  Json manifest;
  try {
    manifest = Json::parse(source->second);
  } catch (const JsonError& error) {
    throw ValueError(fmt::format("invalid extension manifest: {}", error.what()));
  }
  const Json& capabilities = manifest["capabilities"];
  // The name must match, so a manifest copied from another skill fails. An empty capability list
  // passes, and then a tool with any capability is refused.
  const bool valid = manifest["schemaVersion"] == 1 && manifest["name"] == skill.name &&
                     manifest["entrypoint"] == SKILL_ENTRYPOINT && capabilities.is_array() &&
                     std::ranges::all_of(capabilities.items(), runtime::is_capability, &Json::str);
  if (!valid) throw ValueError("extension manifest fields or capabilities are invalid");
  return capabilities.strings();
}

Outcome start_skill_tools(const SkillMetadata& skill) {
  const auto failure = [&](std::string_view why) { return Outcome::failure(fmt::format("{}: {}", skill.name, why)); };
  const ExtensionStatus status = skill_trust_status(skill);
  if (!status.trusted) {
    return failure(fmt::format("executable skill is not trusted ({}). Review {} and run '/skill trust {}'.",
                               status.reason, (skill.dir_path / SKILL_ENTRYPOINT).native(), skill.name));
  }
  Strings declared;
  try {
    declared = load_skill_manifest(skill, status);
  } catch (const ValueError& error) {
    return failure(error.what());
  }

  // Set up before any code runs, because loading may leave a module behind even when no tool was
  // registered. Each return from here on undoes both, until `dismiss`.
  ScopeExit roll_back([&] { stop_skill_tools(skill); });
  try {
    register_tools(skill, status, declared);
  } catch (const script::ScriptError& error) {
    return failure(join_present({describe(error), error.trace()}, "\n"));
  } catch (const std::exception& error) {
    return failure(describe(error));
  }
  roll_back.dismiss();
  return Outcome::success();
}

int stop_skill_tools(const SkillMetadata& skill) {
  // Tools go before the module, so that none stays registered once the code behind it has been
  // discarded.
  const int removed = get_registry().unregister_source(skill.tool_source());
  script::discard_module(module_name(skill));
  return removed;
}

std::vector<runtime::ToolPtr> registered_tools(const SkillMetadata& skill) {
  auto tools = get_registry().list();
  std::erase_if(tools, [source = skill.tool_source()](const runtime::ToolPtr& tool) { return tool->source != source; });
  return tools;
}

Outcome install_template(const std::string& name) {
  // Checked before the name becomes part of a path: "../x" would otherwise lead out of the skills
  // folder.
  if (!is_skill_name(name)) {
    return Outcome::failure("skill name must contain only letters, numbers, underscore, or hyphen");
  }
  const Path directory = foundation::skills_dir() / name;
  if (entry_exists(directory)) return Outcome::failure("already exists: " + directory.native());
  return attempt([&] {
    const Path skeleton = data_path("templates/skill");
    vouch_for_data(skeleton);
    for (const Path& file : skill_files(skeleton)) {
      // The placeholder is replaced in the contents; file names are taken over as they are.
      write_guarded(directory / file, replace_all(vouched_data_bytes(skeleton / file), "{{name}}", name));
    }
    // After the last write, so that a scan started by this call's invalidation finds the files
    // complete.
    invalidate_scan();
    return Outcome::success(directory);
  });
}

}  // namespace qorvane::memory
