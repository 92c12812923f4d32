// Loading, unloading and calling extensions. What they register is in registration.cpp.

#include "extensions/extension_runtime.hpp"

#include "base/env.hpp"
#include "extensions/manifest.hpp"
#include "extensions/script_api/context.hpp"
#include "extensions/setup_marks.hpp"
#include "memory/skills/catalogue.hpp"
#include "runtime/tool_registry.hpp"
#include "safety/private_files.hpp"
#include "script/host.hpp"

namespace qorvane::extensions {

using safety::private_files::check_native_execution;
using script::Value;

namespace {

/// An extension that stopped the last start while it set itself up, reported in words of its own.
QORVANE_ERROR(SkippedSetup, Error);

}  // namespace

// Built at the first call and shared by all callers; the language makes that first construction
// thread-safe.
ExtensionRuntime& get_runtime() {
  static ExtensionRuntime instance;
  return instance;
}

void ExtensionRuntime::configure(Services services) { services_.set(std::move(services)); }

// Loading a loaded extension again replaces it. The two checks come before `unload`, so a refusal
// or an invalid name leaves the running one in place. `unload` locks `load_mutex_` again on the
// same thread, so the mutex has to be recursive.
Outcome ExtensionRuntime::load(const std::string& name) {
  if (Outcome native = check_native_execution(); !native) return native;
  if (!is_extension_name(name)) return Outcome::failure("invalid extension name");
  const std::lock_guard lock(load_mutex_);
  unload(name);
  try {
    // Runs on the way out of the block, before a handler builds its message, so whatever a failed
    // start had registered is withdrawn by then.
    ScopeExit undo([&] { unload(name); });
    const std::string version = start(name);
    undo.dismiss();
    return Outcome::success(fmt::format("{} {} loaded", name, version));
  } catch (const SkippedSetup& skipped) {
    // This message goes out as it is, without the name that the general handler puts in front, so
    // this clause must stay first.
    return Outcome::failure(skipped.what());
  } catch (const std::exception& error) {
    return Outcome::failure(fmt::format("{}: {}", name, describe(error)));
  }
}

// Throws on failure and leaves the cleaning up to `load`, which also holds the lock that guards
// `loads_`. The checks come before the table entry, and the entry before any of the extension's
// code runs.
std::string ExtensionRuntime::start(const std::string& name) {
  const Path directory = find_extension(name);
  // Numbered by load, so that "a-b" and "a_b" stay apart.
  const auto extension = std::make_shared<const Extension>(
      Extension{.name = name,
                .directory = directory,
                .manifest = read_manifest(directory),
                .module_name = fmt::format("qorvane_extension_{}_{}", replace_all(name, "-", "_"), ++loads_)});
  // The module is later built from the sources returned here, not from a second reading of the
  // files, so what was approved is what runs.
  auto approved = trust_status(directory);
  if (!approved.trusted) {
    throw ValueError(fmt::format("extension {0} is not trusted ({1}). Run /extensions trust {0} to approve it.", name,
                                 approved.reason));
  }
  if (stopped_a_start(directory)) throw SkippedSetup(skipped_setup_message(name));
  // The entry has no module yet, so `find` and `intercept_loop` pass over it until `setup` has
  // returned.
  change_table([&](Table& table) { table.push_back(extension); });

  // The module's own code runs as it loads, so the mark covers that too.
  const SetupMark mark(directory, name);
  const Value module = script::load_module({.name = extension->module_name,
                                            .entry = {approved.realpath, std::move(approved.source)},
                                            .files = std::move(approved.related_sources)});
  const Value setup = module.attr("setup");
  if (!setup.callable()) throw ValueError("extension must define setup(ctx)");
  setup.call({extension_context(*this, *extension, services_.get())});
  change(name, [&](Extension& each) { each.module = module; });
  return extension->manifest.version;
}

// Succeeds for a name that is not loaded as well, which lets `load` call it both beforehand and as
// its undo.
Outcome ExtensionRuntime::unload(const std::string& name) {
  const std::lock_guard lock(load_mutex_);
  ExtensionPtr removed;
  change_table([&](Table& table) {
    const auto found = std::ranges::find(table, name, &Extension::name);
    if (found == table.end()) return;
    // Keeps the extension alive after the erase, for its teardown and module name are still
    // needed.
    removed = *found;
    table.erase(found);
  });
  if (removed) {
    // The organisation's policy is claimed only while its layer is loaded.
    if (name == organisation_extension) env::unset("QORVANE_POLICY_DIGEST");
    // Tools and skill roots go before the teardown, so they are withdrawn even if that fails.
    runtime::get_registry().unregister_source("extension:" + name);
    memory::unregister_extension_skill_roots(name);
    best_effort("run an extension's teardown", [&] {
      // Without a module `setup` never finished, and then no teardown is called.
      if (const Value teardown = removed->module ? removed->module->attr("teardown") : Value(); teardown.callable())
        teardown.call();
    });
    // Comes last because the teardown is still the module's own code.
    script::discard_module(removed->module_name);
  }
  return Outcome::success(name + " unloaded");
}

std::vector<std::pair<std::string, Outcome>> ExtensionRuntime::load_installed() {
  std::vector<std::pair<std::string, Outcome>> outcomes;
  for (const std::string& name : installed_names()) {
    // One that is already loaded is left alone, and a failed load becomes an outcome, so the rest
    // still get their turn.
    if (!find(name)) outcomes.emplace_back(name, load(name));
  }
  return outcomes;
}

ExtensionRuntime::ExtensionPtr ExtensionRuntime::find(const std::string& name) const {
  const auto extensions = table();
  const auto found = std::ranges::find(*extensions, name, &Extension::name);
  return found != extensions->end() && (*found)->module ? *found : nullptr;
}

// Edits a copy and then swaps it in, so readers holding the earlier table go on undisturbed, and a
// `change` that throws leaves the current one as it was. `earlier` must stay declared before
// `current`: locals are destroyed in reverse order, which is what releases the lock first.
void ExtensionRuntime::change_table(const std::function<void(Table&)>& change) {
  std::shared_ptr<const Table> earlier;  // dropped after the lock: that may run Python code
  const auto current = table_.lock();
  Table changed = **current;
  change(changed);
  earlier = std::exchange(*current, std::make_shared<const Table>(std::move(changed)));
}

std::map<std::string, ExtensionCommand> ExtensionRuntime::commands() const {
  std::map<std::string, ExtensionCommand> all;
  // The named pointer keeps this snapshot alive for the whole loop, even if an extension is
  // unloaded meanwhile.
  for (const auto extensions = table(); const ExtensionPtr& each : *extensions) {
    // `insert` keeps an entry that is there already, so of two extensions with the same command
    // the one earlier in the table wins. Loading an extension again moves it to the end.
    all.insert(each->commands.begin(), each->commands.end());
  }
  return all;
}

std::optional<ExtensionCommand> ExtensionRuntime::command(const std::string& name) const {
  // `commands` returns a map of its own, so the match can be moved out of it.
  auto found = commands().extract(to_lower(name));
  return found ? std::optional(std::move(found.mapped())) : std::nullopt;
}

void ExtensionRuntime::emit(std::string_view event, const Json& payload) const {
  for (const auto extensions = table(); const ExtensionPtr& each : *extensions) {
    const auto [first, last] = each->observers.equal_range(event);
    // Asked only for an extension that observes this event; a refusal ends the whole round, not
    // just this extension's part.
    if (first != last && !check_native_execution()) return;
    for (auto observer = first; observer != last; ++observer)
      best_effort("notify an extension observer", [&] { observer->second.call({payload}); });
  }
}

bool ExtensionRuntime::has_interceptors() const {
  return std::ranges::any_of(*table(), [](const ExtensionPtr& each) { return !each->interceptors.empty(); });
}

// The first string answer wins, even an empty one, and later interceptors are not asked; none
// passes the command on. Unlike in `emit`, errors are not held back: a failing interceptor or an
// answer of another type reaches the caller.
std::optional<std::string> ExtensionRuntime::intercept_loop(const std::string& command, const Value& context) const {
  if (!check_native_execution()) return std::nullopt;
  for (const auto extensions = table(); const ExtensionPtr& each : *extensions) {
    if (!each->module) continue;
    for (const Value& interceptor : each->interceptors) {
      const Value answer = interceptor.call({command, context});
      if (answer.plain().is_string()) return answer.text();
      if (!answer.is_none()) throw script::ScriptError("TypeError", each->name + " loop handler returned non-string");
    }
  }
  return std::nullopt;
}

}  // namespace qorvane::extensions
