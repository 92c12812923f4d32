#include "runtime/loop_events.hpp"

#include "base/utf8.hpp"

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
      return system("tool").set(
          "meta", Json::object({{"ok", ok}, {"call_id", call_id}, {"salient", first_chars(salient, salient_limit)}}));
    case Type::tool_output:
      return system("output");
    case Type::billing:
      return system("billing");
  }
  return {};
}

}  // namespace qorvane::runtime
