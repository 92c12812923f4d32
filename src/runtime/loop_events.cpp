/*
 * Turns a turn's events into JSON records, and wraps a host's callback so that it hears only the
 * tool calls of the agents. The wrapper filters each batch, changes copies of the tool events and
 * passes them on in their order. In the JSON, finished calls, outputs and costs share the type
 * `system` and are told apart by `kind`.
 */
#include "runtime/loop_events.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "runtime/current_agent.hpp"

namespace qorvane::runtime {

Json LoopEvent::to_json() const {
  constexpr size_t salient_limit = 200;
  const auto system = [&](const char* kind) {
    return Json::object({{"type", "system"}, {"kind", kind}, {"content", content}});
  };
  switch (type) {
    case Type::ai_stream:
      return Json::object({{"type", "ai_stream"}, {"content", content}});
    case Type::ai_end:
      return Json::object({{"type", "ai_end"}});
    case Type::ai:
      return Json::object({{"type", "ai"}, {"content", content}});
    case Type::tool_started:
      return Json::object({{"type", "tool_started"},
                           {"toolCallId", call_id},
                           {"name", content},
                           {"command", salient},
                           {"content", content}});
    case Type::tool_finished:
      // Only this record shortens `salient`; a started call carries it whole, as `command`.
      return system("tool").set(
          "meta", Json::object({{"ok", ok}, {"call_id", call_id}, {"salient", first_chars(salient, salient_limit)}}));
    case Type::tool_output:
      return system("output");
    case Type::billing:
      return system("billing");
  }
  return {};
}

EventsCallback agents_calls(EventsCallback host) {
  if (!host) return nullptr;
  return [host = std::move(host)](const LoopEvents& events) {
    // Read at each delivery, not when the callback is made, so one callback can serve the threads
    // of several agents.
    const std::string agent = or_default(get_thread_agent_id(), "agent");
    LoopEvents calls;
    for (const LoopEvent& event : events) {
      if (event.type != LoopEvent::Type::tool_started && event.type != LoopEvent::Type::tool_finished &&
          event.type != LoopEvent::Type::tool_output) {
        continue;
      }
      LoopEvent call = event;
      // Call `3` of agents `a` and `b` becomes `a/3` and `b/3`.
      call.call_id = agent + "/" + event.call_id;  // each agent numbers its calls afresh
      if (event.type == LoopEvent::Type::tool_started)
        call.salient = fmt::format("[agent {}] {}", agent, event.salient);
      calls.push_back(std::move(call));
    }
    if (!calls.empty()) host(calls);
  };
}

}  // namespace qorvane::runtime
