// What an extension may register, and the refusals.

#include "extensions/extension_runtime.hpp"
#include "memory/skills/catalogue.hpp"
#include "runtime/script_tool.hpp"
#include "runtime/tool_registry.hpp"

namespace qorvane::extensions {
namespace {

using script::ScriptError;
using script::Value;

void require_callable(const Value& handler, std::string_view kind) {
  if (!handler.callable()) throw ScriptError("TypeError", fmt::format("{} handler must be callable", kind));
}

bool is_observable(std::string_view event) {
  return is_one_of(event, {"turn.start", "turn.end", "assistant.reply", "tool.call", "tool.result", "tool.batch_end",
                           "agent.spawn", "skill.used", "model.usage"});
}

// Returns a reference to the table's own slot, so change can replace the pointer in it; with a
// const table the slot is const as well.
auto& slot_of(auto& table, const std::string& name) {
  const auto found = std::ranges::find(table, name, &Extension::name);
  if (found == table.end()) throw ValueError(fmt::format("extension {} is not loaded", name));
  return *found;
}

}  // namespace

// The returned pointer keeps its entry alive and unchanged, even if change puts a new one into the
// table meanwhile.
ExtensionRuntime::ExtensionPtr ExtensionRuntime::entry(const std::string& name) const {
  return slot_of(*table(), name);
}

// Entries are replaced, not edited: the callback works on a copy, which then takes the slot.
// Holders of the old pointer keep a consistent entry, and if the callback throws, the slot still
// has the old one.
void ExtensionRuntime::change(const std::string& name, const std::function<void(Extension&)>& change) {
  change_table([&](Table& table) {
    ExtensionPtr& slot = slot_of(table, name);
    Extension changed = *slot;
    change(changed);
    slot = std::make_shared<const Extension>(std::move(changed));
  });
}

void ExtensionRuntime::register_command(const std::string& owner, const std::string& name, ExtensionCommand command) {
  const std::string word = remove_prefix(name, "/");
  if (!is_extension_name(word)) throw ValueError("invalid extension command: " + name);
  require_callable(command.handler, "command");
  // The key is lower-case with one leading slash, so "Deploy" and "/deploy" are the same command;
  // messages show the word as it was given.
  const std::string key = "/" + to_lower(word);
  if (has_item(services_.get().reserved_commands(), key))
    throw ValueError("command is reserved by qorvane-cli: /" + word);
  // A command that the owner itself already has passes this test and is replaced below.
  if (this->command(key) && !entry(owner)->commands.contains(key)) {
    throw ValueError("extension command already registered: /" + word);
  }
  change(owner, [&](Extension& extension) { extension.commands.insert_or_assign(key, std::move(command)); });
}

void ExtensionRuntime::register_tool(const std::string& owner, const Value& record) {
  std::optional<runtime::Tool> tool = runtime::tool_from_script(record);
  if (!tool) throw ScriptError("TypeError", "extension tool must be a Tool");
  const std::string prefix = entry(owner)->manifest.tool_prefix;
  // With the prefix "org.", both "search" and ".search" become "org.search", and "org.search"
  // stays. An empty prefix matches any name, which is then left alone.
  const std::string name = tool->name.starts_with(prefix) ? tool->name : prefix + trim_left(tool->name, ".");
  tool->name = name;
  // Source and trust level are set here whatever the record held, so a script cannot choose them
  // for its tool.
  tool->source = "extension:" + owner;
  tool->trust_level = runtime::TrustLevel::trusted_extension;
  if (!runtime::get_registry().register_tool(std::move(*tool), false)) {
    throw ValueError("tool name already registered: " + name);
  }
}

void ExtensionRuntime::register_skills(const std::string& owner, const std::string& subdirectory) {
  const Path directory = real_path(entry(owner)->directory);
  // Both paths are resolved before the comparison, so a ".." or a link that leads out of the
  // extension is seen as the place it really reaches.
  const Path root = real_path(directory / subdirectory);
  if (!is_within(root, directory)) throw ValueError("skills directory must be inside the extension");
  if (!is_dir(root)) throw ValueError(fmt::format("no skills directory at '{}'", subdirectory));
  memory::register_extension_skill_root(owner, root);
}

void ExtensionRuntime::register_loop(const std::string& owner, const Value& handler) {
  require_callable(handler, "loop");
  // Handlers are appended, so registering the same one twice keeps it twice.
  change(owner, [&](Extension& extension) { extension.interceptors.push_back(handler); });
}

void ExtensionRuntime::subscribe(const std::string& owner, const std::string& event, const Value& handler) {
  if (!is_observable(event)) throw ValueError("unknown event: " + event);
  require_callable(handler, "event");
  // The capability is read from the owner's loaded manifest. All three refusals come before
  // change, so a refused subscription leaves the table as it was.
  if (!has_item(entry(owner)->manifest.capabilities, "observe")) {
    throw ScriptError("PermissionError", owner + " must declare the 'observe' capability to use ctx.on");
  }
  change(owner, [&](Extension& extension) { extension.observers.emplace(event, handler); });
}

}  // namespace qorvane::extensions
