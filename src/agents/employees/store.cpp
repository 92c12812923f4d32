/*
 * Keeps agents in JSON state files and brings hired employees back from them. Saving copies the
 * live record under its locks and writes it atomically; loading returns plain JSON, which
 * `apply_persisted_state` lays over a fresh agent. Saving, loading and deleting all find their
 * path through `state_file`, so a storage alias holds for all three. Both the chat history and the
 * assignment history are cut to a fixed length when saved.
 */
#include "agents/employees/store.hpp"

#include <sys/stat.h>

#include "base/lists.hpp"
#include "base/locked.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/terminals.hpp"

namespace qorvane::agents {
namespace {

using runtime::AgentAssignment;
using runtime::AgentInfo;
using runtime::EmployeeProfile;

// Goes into each saved record. Reading tests only whether the member is present, in
// `restore_deployment`, and does not compare its value.
constexpr int schema_version = 2;
constexpr size_t chat_entries_kept = 200;

// A local static is built on first use, so it is ready even for a caller that runs during static
// initialization.
Locked<std::map<std::string, std::string>>& storage_aliases() {
  static Locked<std::map<std::string, std::string>> aliases;
  return aliases;
}

// The check is made on the alias and not on the id it replaces, because the alias is what becomes
// the file name. With "a" stored as "b", agent "a" uses "b.json". The alias lock is released at
// the end of the `if`, before the account path is looked up.
std::optional<Path> state_file(const std::string& id) {
  std::string stored_as = id;
  if (const auto aliases = storage_aliases().lock(); aliases->contains(id)) stored_as = aliases->at(id);
  if (!check_agent_id(stored_as)) return std::nullopt;
  return foundation::account_path(foundation::AccountPath::agents_dir) / (stored_as + ".json");
}

// `restore_identity` skips null, so an empty text saved this way leaves the fresh agent's value
// alone. `base_model` and `base_provider` are saved without it, and so an empty one does
// overwrite.
Json or_null(const std::string& text) { return text.empty() ? Json() : Json(text); }

Json to_json(const AgentAssignment& assignment) {
  return Json::object({{"id", assignment.id},
                       {"task", assignment.task},
                       {"terminal_name", assignment.terminal_name},
                       {"status", assignment.status},
                       {"created_at", assignment.created_at},
                       {"started_at", assignment.started_at},
                       {"completed_at", assignment.completed_at},
                       {"result", assignment.result},
                       {"error", assignment.error}});
}

AgentAssignment read_assignment(const Json& record) {
  return {.id = record["id"].text(),
          .task = record["task"].text(),
          .terminal_name = record["terminal_name"].text(),
          .status = record["status"].text(),
          .created_at = record["created_at"].as_double(),
          .started_at = record["started_at"].to_double(),
          .completed_at = record["completed_at"].to_double(),
          .result = record["result"].text(),
          .error = record["error"].text()};
}

Json to_json(const EmployeeProfile& profile) {
  return Json::object({{"title", profile.title},
                       {"description", profile.description},
                       {"specialist_role", or_null(profile.specialist_role)},
                       {"prompt", profile.prompt},
                       {"capability_tags", profile.capability_tags},
                       {"tool_policy", Json::object({{"allowed_tools", profile.tool_policy.allowed_tools},
                                                     {"denied_tools", profile.tool_policy.denied_tools}})}});
}

// Whatever is not an array reads back as no allow list, which means no limit. An empty array stays
// an empty list, so the two cases must not be merged.
EmployeeProfile read_profile(const Json& record) {
  const Json& allowed = record["tool_policy"]["allowed_tools"];
  return {.title = record["title"].str_or(EmployeeProfile{}.title),
          .description = record["description"].text(),
          .specialist_role = record["specialist_role"].text(),
          .prompt = record["prompt"].text(),
          .capability_tags = record["capability_tags"].strings(),
          .tool_policy = {.allowed_tools = allowed.is_array() ? std::optional(allowed.strings()) : std::nullopt,
                          .denied_tools = record["tool_policy"]["denied_tools"].strings()}};
}

Json to_json(const AgentInfo& agent) {
  // The two large members are copied before the lock that all agents share is taken.
  Json chat_history = runtime::guarded(agent.chat_history)->tail(chat_entries_kept);
  Json state = runtime::guarded(agent.state)->to_json();

  // Held to the end, so the members read below agree with each other. The chat history and state
  // were copied a moment earlier and may be slightly older.
  const auto lock = runtime::lock_registry();
  Json history = Json::array();
  const std::span assignments(agent.assignment_history);
  for (const auto& each : last_items(assignments, assignments_kept)) history.push_back(to_json(each));
  // Where `term_original_parent` is set, it is saved in place of the current parent, so a restored
  // agent goes back to the original one.
  Json record = Json::object({{"schema_version", schema_version},
                              {"id", agent.id},
                              {"name", agent.name},
                              {"role", to_string(agent.role)},
                              {"depth", agent.depth},
                              {"parent_id", or_null(agent.term_original_parent.value_or(agent.parent_id))},
                              {"parent_terminal", or_null(agent.parent_terminal)},
                              {"deployment_terminal", or_null(agent.deployment_terminal)},
                              {"home_terminal", or_null(agent.home_terminal)},
                              {"stationed_terminal", or_null(agent.stationed_terminal)},
                              {"base_model", agent.base_model},
                              {"base_provider", agent.base_provider}});
  record.set("chat_history", std::move(chat_history))
      .set("state", std::move(state))
      .set("profile", to_json(agent.profile))
      .set("assignment_history", std::move(history))
      .set("active_assignment", agent.active_assignment ? to_json(*agent.active_assignment) : Json())
      .set("created_at", agent.created_at)
      .set("last_saved", unix_time());
  return record;
}

// A missing or null member keeps what the agent was registered with. The role and depth behave
// likewise: an unknown role name or a negative depth is ignored.
void restore_identity(AgentInfo& agent, const Json& record) {
  for (const auto& [key, field] : {std::pair{"name", &agent.name},
                                   {"parent_id", &agent.parent_id},
                                   {"parent_terminal", &agent.parent_terminal},
                                   {"home_terminal", &agent.home_terminal},
                                   {"base_model", &agent.base_model},
                                   {"base_provider", &agent.base_provider}}) {
    if (!record[key].is_null()) *field = record[key].text();
  }
  agent.role = runtime::parse_agent_role(record["role"].str()).value_or(agent.role);
  agent.created_at = record["created_at"].as_double(agent.created_at);
  if (const auto depth = record["depth"].to_int(); depth && *depth >= 0) agent.depth = static_cast<int>(*depth);
}

// Needs `restore_identity` to have run, since it fills the home terminal only if that is still
// empty.
void restore_deployment(AgentInfo& agent, const Json& record) {
  std::string terminal = record["deployment_terminal"].str_or(record["stationed_terminal"].str());
  // A record without a schema version may say "deployed" and name no deployment terminal. Its home
  // terminal then serves, else its parent terminal: role "deployed" with home "t2" gives "t2". In
  // a versioned record an empty deployment means none.
  if (terminal.empty() && !record.has("schema_version") && record["role"] == "deployed") {
    terminal = record["home_terminal"].str_or(record["parent_terminal"].str());
  }
  agent.deployment_terminal = agent.stationed_terminal = terminal;
  if (agent.home_terminal.empty()) agent.home_terminal = terminal;
}

// Merges the saved history with the assignment that was active at the save. With history a1, a2,
// a2 and active a3, the result is a1, a2, a3, with a3 interrupted.
void restore_assignments(AgentInfo& agent, const Json& record) {
  auto& history = agent.assignment_history;
  AgentAssignment cut_off = read_assignment(record["active_assignment"]);
  for (const Json& entry : record["assignment_history"].items()) {
    const std::string id = entry["id"].text();
    // An entry with the active assignment's id is left out here, because that assignment is
    // appended below with its new status. Entries without an id cannot be compared, so they are
    // all kept.
    const bool known = id == cut_off.id || std::ranges::count(history, id, &AgentAssignment::id) > 0;
    if (entry.is_object() && (id.empty() || !known)) history.push_back(read_assignment(entry));
  }
  if (!cut_off.id.empty()) {
    cut_off.status = "interrupted";
    history.push_back(std::move(cut_off));
  }
  // Trimming comes after the append, so the interrupted assignment counts towards the limit and,
  // being newest, stays: with 100 older entries the first one goes.
  keep_last(history, assignments_kept);
}

}  // namespace

// Neither checks the alias nor moves an existing file. A name that cannot be a file name shows up
// later, when `state_file` gives no path.
void set_storage_alias(const std::string& id, const std::string& stored_as) {
  const auto aliases = storage_aliases().lock();
  if (stored_as.empty()) {
    aliases->erase(id);
  } else {
    aliases->insert_or_assign(id, stored_as);
  }
}

// The id becomes a single file name: a slash would lead into another directory, and a NUL would
// end the path early in the system call.
Outcome check_agent_id(std::string_view id) {
  if (id.find('/') == id.npos && id.find('\0') == id.npos) return Outcome::success();
  return Outcome::failure(fmt::format("invalid agent name {}: it cannot hold '/' or NUL", quote_literal(id)));
}

bool save_agent_state(const runtime::AgentPtr& agent) {
  if (!runtime::guarded(agent->remote_terminal).empty()) return true;
  // The turn of a removed agent ends after its file was deleted, and must not bring it back.
  if (runtime::guarded(agent->lifecycle_terminated) && !load_agent_state(agent->id)) return false;
  const auto file = state_file(agent->id);
  if (!file) return false;
  // Only an OsError means "not written"; other exceptions pass to the caller.
  try {
    make_dirs(file->parent_path(), 0700);
    // Creating a directory does not change the mode of one that exists already, so the mode is set
    // again.
    chmod(file->parent_path().c_str(), 0700);
    foundation::save_json_atomic(*file, to_json(*agent), {.mode = 0600});
    return true;
  } catch (const OsError&) {
    return false;
  }
}

std::optional<Json> load_agent_state(const std::string& id) {
  const auto file = state_file(id);
  Json record = file ? foundation::load_json(*file) : Json();
  if (!record.is_object()) return std::nullopt;
  return record;
}

bool delete_agent_state(const std::string& id) {
  const auto file = state_file(id);
  return file && remove_file(*file);
}

// Meant for a fresh agent: the chat history is replaced in place, but the state becomes a new
// object, and a pointer taken to the old one would not see the loaded values.
void apply_persisted_state(AgentInfo& agent, const Json& record) {
  const auto lock = runtime::lock_registry();
  restore_identity(agent, record);
  restore_deployment(agent, record);
  if (record["chat_history"].is_array()) agent.chat_history->replace(record["chat_history"].items());
  Json state = agent.state->to_json();
  // The saved state is laid over the defaults that the agent was created with.
  state.merge(record["state"]);
  if (runtime::is_employee(agent.role) && !state.has("_persisted_employee")) state.set("_persisted_employee", true);
  agent.state = runtime::AgentState::create(std::move(state));
  if (!record["profile"].members().empty()) agent.profile = read_profile(record["profile"]);
  restore_assignments(agent, record);
}

// Works in two passes: it collects the records first, then registers them by age. A manager
// created at 10 is thus registered before the employee it hired at 20, whose saved parent is then
// found.
Strings restore_persisted_employees(const std::string& root_id) {
  std::vector<Json> records;
  for (const Path& file : list_dir(foundation::account_path(foundation::AccountPath::agents_dir))) {
    if (file.extension() != ".json") continue;
    const std::string id = file.stem().string();
    if (runtime::get_agent(id)) continue;  // registered already, and read with it
    const auto record = load_agent_state(id);
    // The id inside must match the file name. A file written under a storage alias holds the
    // agent's real id, so it is passed over here.
    if (!record || (*record)["id"] != id) continue;
    if ((*record)["state"]["_persisted_employee"].as_bool()) records.push_back(*record);
  }
  // The id breaks ties, which keeps the order the same from run to run.
  std::ranges::sort(records, {},
                    [](const Json& record) { return std::pair(record["created_at"].as_double(), record["id"].str()); });
  Strings restored;
  for (const Json& record : records) {
    const std::string id = record["id"].text();
    const std::string parent = record["parent_id"].text();
    const auto agent = runtime::register_agent(
        {.name = id, .parent_id = runtime::get_agent(parent) ? parent : root_id, .load_existing = true});
    const auto lock = runtime::lock_registry();
    // Loading may have put the saved parent back over `root_id`. If that parent is not registered,
    // the field is cleared, and `adopt_orphan_agents` deals with such agents after the loop.
    if (!runtime::get_agent(agent->parent_id)) agent->parent_id.clear();
    if (!agent->deployment_terminal.empty() && !runtime::get_terminal(agent->deployment_terminal)) {
      agent->deployment_terminal.clear();
      agent->stationed_terminal.clear();
    }
    // Without a deployment the employee belongs to the pool, whatever role its file gave. This
    // must follow the terminal check, which may just have cleared the deployment.
    if (agent->deployment_terminal.empty()) agent->role = runtime::AgentRole::pool;
    restored.push_back(id);
  }
  runtime::adopt_orphan_agents(root_id);
  return restored;
}

}  // namespace qorvane::agents
