#include "extensions/script_api/registries.hpp"

#include "extensions/script_api/binding.hpp"
#include "extensions/script_api/services.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/terminals.hpp"
#include "terminal/sub_terminal.hpp"

namespace qorvane::extensions {
namespace {

using runtime::SessionPtr;
using runtime::StatePtr;
using script::Value;

Value handle_of(const SessionPtr& session) { return session ? Value::opaque(session) : Value(); }

Value fields_of(const runtime::TerminalPtr& terminal) {
  if (!terminal) return {};
  const auto lock = runtime::lock_registry();
  return Value::dict({{"name", terminal->name},
                      {"command", terminal->command},
                      {"session", handle_of(terminal->session)},
                      {"created_at", terminal->created_at},
                      {"created_by", terminal->created_by},
                      {"parent_terminal", terminal->parent_terminal},
                      {"stationed_agent_id", terminal->stationed_agent_id}});
}

Value fields_of(const runtime::AgentPtr& agent) {
  if (!agent) return {};
  const auto lock = runtime::lock_registry();
  return Value::dict({{"id", agent->id},
                      {"name", agent->name},
                      {"role", to_string(agent->role)},
                      {"status", to_string(agent->status)},
                      {"depth", agent->depth},
                      {"parent_id", agent->parent_id},
                      {"child_ids", agent->child_ids},
                      {"stationed_terminal", agent->stationed_terminal},
                      {"last_reply", agent->last_reply},
                      {"state", Value::opaque(agent->state)}});
}

Value fields_of_each(const auto& records) {
  Value::List fields;
  for (const auto& record : records) fields.push_back(fields_of(record));
  return Value::list(std::move(fields));
}

void expose_sessions() {
  const auto session = [](Args a) { return a[0].held<SessionPtr>(); };
  expose("session.start", [](Args a) {
    const auto use_tmux = a[1].is_none() ? std::nullopt : std::optional(a[1].truthy());
    return handle_of(terminal::start_sub_terminal(a.text(0), use_tmux));
  });
  expose("session.command", [=](Args a) { return session(a)->command(); });
  expose("session.send_keys", [=](Args a) { session(a)->send_keys(a.text(1)); });
  expose("session.read_output", [=](Args a) { return session(a)->read_output(Seconds(a[1].plain().as_double())); });
  expose("session.full_output", [=](Args a) { return session(a)->full_output(); });
  expose("session.raw_output", [=](Args a) { return session(a)->raw_output(); });
  expose("session.is_alive", [=](Args a) { return session(a)->is_alive(); });
  expose("session.returncode", [=](Args a) { return session(a)->returncode(); });
  expose("session.close", [=](Args a) { session(a)->close(); });
}

void expose_terminals() {
  expose("terminal.get", [](Args a) { return fields_of(runtime::get_terminal(a.text(0))); });
  expose("terminal.all", [](Args) { return fields_of_each(runtime::get_all_terminals()); });
  expose("terminal.register", [](Args a) {
    return runtime::register_terminal({.session = session_from(a[0]),
                                       .command = a.text(1),
                                       .depth = static_cast<int>(a[2].plain().as_int()),
                                       .name = a.text(3),
                                       .parent_terminal = a.text(4)});
  });
  expose("terminal.unregister", [](Args a) { return runtime::unregister_terminal(a.text(0)); });
  expose("terminal.rename", [](Args a) { return runtime::rename_terminal(a.text(0), a.text(1)); });
  expose("terminal.close_all", [](Args) { runtime::close_all_terminals(); });
}

void expose_agents() {
  expose("agent.get", [](Args a) { return fields_of(runtime::get_agent(a.text(0))); });
  expose("agent.all", [](Args) { return fields_of_each(runtime::get_all_agents()); });
  expose("agent.current", [](Args) { return fields_of(runtime::get_current_agent()); });
  expose("agent.switch", [](Args a) { return runtime::switch_to_agent(a.text(0)); });
  expose("agent.station", [](Args a) { return runtime::station_agent(a.text(0), a.text(1)); });
  expose("agent.unstation", [](Args a) { runtime::unstation_agent(a.text(0)); });

  const auto state = [](Args a) { return a[0].held<StatePtr>(); };
  expose("state.keys", [=](Args a) { return state(a)->read([](const Json& record) { return record.keys(); }); });
  expose("state.has", [=](Args a) { return state(a)->has(a.text(1)); });
  expose("state.get", [=](Args a) { return state(a)->get(a.text(1)); });
  expose("state.set", [=](Args a) { state(a)->set(a.text(1), a[2].json()); });
  expose("state.erase", [=](Args a) { state(a)->erase(a.text(1)); });
}

}  // namespace

void expose_registries() {
  expose_sessions();
  expose_terminals();
  expose_agents();
}

Value session_value(const SessionPtr& session) {
  return session ? script::imported("_objects", "Session").call({handle_of(session)}) : Value();
}

SessionPtr session_from(const Value& value) {
  return value.is_none() ? nullptr : value.attr("handle").held<SessionPtr>();
}

LentState::LentState(const StatePtr& state)
    : mapping_(script::imported("_objects", "State").call({Value::opaque(state)})) {}

LentState::~LentState() {
  ScopeExit([&] { mapping_.attr("write_back").call(); }).run();
}

}  // namespace qorvane::extensions
