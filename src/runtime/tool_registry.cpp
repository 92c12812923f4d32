#include "runtime/tool_registry.hpp"

#include <atomic>
#include <ranges>

#include "base/data.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "runtime/tool_schema.hpp"
#include "safety/private_files.hpp"

namespace qorvane::runtime {
namespace {

bool is_valid_name(std::string_view name) {
  constexpr size_t max_length = 160;
  const auto is_name_char = [](unsigned char c) {
    return (c < 0x80 && std::isalnum(c)) || c == '_' || c == '.' || c == '-';
  };
  return !name.empty() && name.size() <= max_length && std::ranges::all_of(name, is_name_char);
}

ToolResult refusal(const std::string& name, std::string error) {
  return Json::object({{"ok", false}, {"tool", name}, {"error", std::move(error)}});
}

/// A tool from outside learns who calls and where, and nothing else.
ToolResult call_handler(const Tool& tool, const Json& args, ToolCtx& ctx) {
  if (tool.is_builtin()) return tool.invoke(args, ctx);
  ToolCtx reduced{.agent_id = ctx.agent_id, .cwd = ctx.cwd, .depth = ctx.depth};
  return tool.invoke(args, reduced);
}

}  // namespace

bool ToolRegistry::register_tool(Tool tool, bool overwrite) {
  if (!is_valid_name(tool.name)) return false;
  if (tool.capabilities.empty()) tool.capabilities = infer_capabilities(tool.name);
  if (tool.is_builtin()) tool.trust_level = TrustLevel::builtin;

  const std::lock_guard lock(mutex_);
  ToolPtr& slot = tools_[tool.name];
  if (slot && (!overwrite || (!tool.is_builtin() && slot->source != tool.source))) return false;
  slot = std::make_shared<const Tool>(std::move(tool));
  ++version_;
  return true;
}

bool ToolRegistry::unregister(std::string_view name) {
  ToolPtr removed;  // released after the lock: a script's handler takes locks of its own as it goes
  const std::lock_guard lock(mutex_);
  const auto found = tools_.find(name);
  if (found == tools_.end()) return false;
  removed = std::move(found->second);
  tools_.erase(found);
  ++version_;
  return true;
}

int ToolRegistry::unregister_source(std::string_view source) {
  int removed = 0;
  for (const ToolPtr& tool : list())
    if (tool->source == source && unregister(tool->name)) ++removed;
  return removed;
}

ToolPtr ToolRegistry::get(std::string_view name) const {
  const std::lock_guard lock(mutex_);
  const auto found = tools_.find(name);
  return found == tools_.end() ? nullptr : found->second;
}

std::vector<ToolPtr> ToolRegistry::list() const {
  const std::lock_guard lock(mutex_);
  std::vector<ToolPtr> tools;
  tools.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) tools.push_back(tool);
  return tools;
}

ToolNames ToolRegistry::names() const {
  ToolNames names;
  for (const ToolPtr& tool : list()) names.insert(names.end(), tool->name);
  return names;
}

std::vector<std::pair<std::string, std::vector<ToolPtr>>> ToolRegistry::list_by_source() const {
  std::vector<std::pair<std::string, std::vector<ToolPtr>>> groups;
  for (const ToolPtr& tool : list()) {
    auto group = std::ranges::find_if(groups, [&](const auto& known) { return known.first == tool->source; });
    if (group == groups.end()) group = groups.insert(group, {tool->source, {}});
    group->second.push_back(tool);
  }
  return groups;
}

uint64_t ToolRegistry::version() const {
  const std::lock_guard lock(mutex_);
  return version_;
}

ToolResult ToolRegistry::invoke(const std::string& name, const Json& params, ToolCtx& ctx) const {
  const ToolPtr tool = get(name);
  if (!tool) return tool_error(fmt::format("tool '{}' not found", name), {{"tool", name}});
  if (!tool->is_builtin() && tool->trust_level != TrustLevel::trusted_extension)
    return refusal(name, fmt::format("tool '{}' is from an untrusted extension", name));

  Json args = params.is_null() ? Json::object() : params;
  if (tool->schema.has("properties")) {
    args = coerce_arguments(std::move(args), tool->schema);
    if (Outcome valid = validate_arguments(args, tool->schema); !valid)
      return refusal(name, std::move(valid.message)).set(result_flag::validation_error, true);
  }

  std::string_view stage = "the private-file check";
  try {
    safety::private_files::check_tool(name, args, ctx.cwd, !tool->is_builtin());
    stage = "the handler";
    ToolResult result = call_handler(*tool, args, ctx);
    if (!result.is_object()) result = tool_ok(std::move(result));
    if (!result.has("ok")) result.set("ok", true);
    result.set("tool", name);
    return result;
  } catch (const std::exception& error) {
    return refusal(name, describe(error))
        .set("trace", fmt::format("raised in {} of {} ({})", stage, name, tool->source));
  }
}

ToolRegistry& get_registry() {
  static ToolRegistry registry;
  return registry;
}

namespace {

/// The records of one family, parsed once by whichever claims them first: one of the threads that read ahead, or
/// the binding itself. A binding never waits for a reader: a family that is being read at that moment it reads
/// for itself.
struct Family {
  enum State : int { unread, reading, ready, failed };
  std::atomic<int> state = unread;
  Json document;     ///< once ready
  std::mutex bound;  ///< over the records while a binding takes its schemas out of them
};

/// Fixed once the read-ahead begins; a family it did not list is read by its binding alone.
std::map<std::string, std::unique_ptr<Family>, std::less<>>& families() {
  static auto* const known = new std::map<std::string, std::unique_ptr<Family>, std::less<>>;  // outlives its reader
  return *known;
}
std::once_flag listed;

Json read_family(std::string_view name) {
  return Json::parse(vouched_data_bytes(data_path(fmt::format("tools/{}.json", name))));
}

/// Reads the family unless another has claimed it.
void claim(Family& family, std::string_view name) {
  int expected = Family::unread;
  if (!family.state.compare_exchange_strong(expected, Family::reading)) return;
  try {
    family.document = read_family(name);
    family.state.store(Family::ready, std::memory_order_release);
  } catch (...) {
    family.state.store(Family::failed, std::memory_order_release);
    throw;
  }
}

void bind_records(std::string_view family, Json::Array& records, const std::vector<ToolBinding>& bindings) {
  for (const ToolBinding& binding : bindings) {
    const auto record = std::ranges::find_if(records, [&](const Json& r) { return r["name"].str() == binding.name; });
    if (record == records.end())
      throw KeyError(fmt::format("no record of the tool '{}' in '{}'", binding.name, family));
    const Strings labels = (*record)["capabilities"].strings();
    get_registry().register_tool({.name = std::string(binding.name),
                                  .description = record->take("description").str(),
                                  .schema = record->take("schema"),
                                  .invoke = binding.handler,
                                  .capabilities = {labels.begin(), labels.end()}});
  }
}

}  // namespace

void read_tool_records_ahead() {
  std::call_once(listed, [] {
    for (const std::string_view name : list_names(data_path("tools"))) {
      if (name.ends_with(".json") && name.size() > 5) {
        families().emplace(name.substr(0, name.size() - 5), std::make_unique<Family>());
      }
    }
    if (families().empty()) return;
    // Two readers, from either end, meet in the middle; a family that one has read the other passes by.
    const auto read = [](std::string_view name, Family& family) {
      best_effort("read tool records", [&] { claim(family, name); });
    };
    run_in_background("tool-records", [read] {
      for (auto& [name, family] : families()) read(name, *family);
    });
    run_in_background("tool-records", [read] {
      for (auto& [name, family] : families() | std::views::reverse) read(name, *family);
    });
  });
}

void bind_tools(std::string_view family, const std::vector<ToolBinding>& bindings) {
  // The schemas and descriptions move into the registry, which holds them for the rest of the run.
  const bool ahead = [] {
    bool began = true;
    std::call_once(listed, [&] { began = false; });
    return began;
  }();
  const auto known = ahead ? families().find(family) : families().end();
  if (known == families().end()) {
    Json document = read_family(family);
    return bind_records(family, document.mutable_items(), bindings);
  }
  Family& shared = *known->second;
  claim(shared, family);
  if (shared.state.load(std::memory_order_acquire) != Family::ready) {
    Json document = read_family(family);
    return bind_records(family, document.mutable_items(), bindings);
  }
  Json::Array& records = shared.document.mutable_items();
  const std::lock_guard lock(shared.bound);
  const auto unbound = [&](const ToolBinding& binding) {
    return std::ranges::any_of(records,
                               [&](const Json& r) { return r["name"].str() == binding.name && r.has("schema"); });
  };
  // A tool bound again (a test that wires twice) finds its schema gone from the shared records, and reads them afresh.
  if (std::ranges::all_of(bindings, unbound)) return bind_records(family, records, bindings);
  Json document = read_family(family);
  bind_records(family, document.mutable_items(), bindings);
}

}  // namespace qorvane::runtime
