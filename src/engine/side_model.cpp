/*
 * Binds a turn's session, run id and directory to one prompt and task kind, and returns a function
 * that makes one auxiliary call for each message.
 */
#include "engine/side_model.hpp"

#include "engine/turn.hpp"
#include "runtime/aux_call.hpp"

namespace qorvane::engine {

std::function<std::string(const std::string&)> side_model(const Turn& turn, std::string system_prompt,
                                                          std::string task_kind) {
  const runtime::AuxCall common{.session = turn.session,
                                .system_prompt = std::move(system_prompt),
                                .task_kind = std::move(task_kind),
                                .trajectory_id = turn.run_id,
                                .cwd = turn.cwd()};
  // Holds `deps` and `common` by value and not `turn`; each call fills a copy of its own, so no
  // message carries over.
  return [deps = turn.deps, common](const std::string& message) {
    runtime::AuxCall call = common;
    call.messages = Json::array({runtime::Message::user(message).json()});
    return runtime::aux_backend_reply(deps->call_backend, std::move(call));
  };
}

}  // namespace qorvane::engine
