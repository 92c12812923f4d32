#include "extensions/interceptors.hpp"

#include "extensions/extension_runtime.hpp"
#include "extensions/project_script.hpp"
#include "extensions/script_api/binding.hpp"
#include "extensions/script_api/registries.hpp"
#include "foundation/project.hpp"
#include "runtime/diagnostics.hpp"
#include "terminal/term0.hpp"

namespace qorvane::extensions {
namespace {

using engine::Turn;
using runtime::LoopEvent;
using script::Value;

ProjectScript& loop_file() {
  static ProjectScript file({
      .file_name = std::string(foundation::cwd_loop),
      .function = "handle_loop_command",
      .on_refused =
          [](const Path& path, const std::string& reason) {
            runtime::diag("loop_customization_restricted", Json::object({{"path", path.string()}, {"reason", reason}}));
          },
      .on_failed =
          [](const Path& path, const std::exception& error) {
            runtime::diag("loop_customization_load_error",
                          Json::object({{"path", path.string()}, {"error", describe(error)}}));
          },
  });
  return file;
}

/// User code may speak as the agent ("ai"); all else that it sends is shown as output.
runtime::LoopEvents events_from(const Value& records) {
  runtime::LoopEvents events;
  for (const Json list = records.json(); const Json& record : list.items()) {
    events.push_back({.type = record["type"] == "ai" ? LoopEvent::Type::ai : LoopEvent::Type::tool_output,
                      .content = record["content"].text()});
  }
  return events;
}

Value deps_fields(const runtime::DepsPtr& deps) {
  return Value::dict({{"read_file", function_of([deps](Args a) { return deps->read_file(a.text(0)); })},
                      {"request_command_approval", function_of([deps](Args a) {
                         return deps->request_command_approval && deps->request_command_approval(a.text(0), a.text(1));
                       })}});
}

Json debug_fields(const runtime::DebugEntry& entry) {
  return Json::object({{"timestamp", entry.timestamp},
                       {"loop", entry.loop},
                       {"user_input", entry.user_input},
                       {"current_path", entry.current_path},
                       {"reply", entry.reply},
                       {"command", entry.command}});
}

/// The hook moved the process: the agent and its shell go along.
void follow_directory(Turn& turn, const Path& directory) {
  turn.state->set("cwd", directory.string());
  const runtime::TerminalPtr station = turn.stationed_terminal();
  const runtime::SessionPtr shell = station ? runtime::guarded(station->session) : turn.shell();
  if (shell && (station || shell->marks.get().temporary)) terminal::move_shell_to(shell, directory);
}

/// The context of one call of the hook. What the hook changes in it reaches the turn in `apply`.
class LoopContext {
 public:
  LoopContext(Turn& turn, const engine::Step& step) : turn_(turn) {
    const Value send = function_of([send = turn.events_cb](Args a) { send(events_from(a[0])); });
    value_ = script::imported("_objects", "loop_context")
                 .call({deps_fields(turn.deps), debug_fields(step.debug),
                        Value::dict({{"state", state_.value()},
                                     {"chat_history", history_},
                                     {"interactive_session_ref", Value::list({session_value(turn.shell())})},
                                     {"events_cb", turn.events_cb ? send : Value()},
                                     {"pending_events_ref", Json::array({Json::array()})},
                                     {"depth", turn.depth}})});
  }

  const Value& value() const { return value_; }

  void apply() const {
    if (Json history = member("chat_history").json(); history.is_array() && history != history_) {
      turn_.chat_history->replace(std::move(history.mutable_items()));
    }
    for (LoopEvent& event : events_from(member("pending_events_ref").items().at(0))) turn_.queue(std::move(event));
    if (auto shell = session_from(member("interactive_session_ref").items().at(0)); shell != turn_.shell()) {
      turn_.adopt_shell(std::move(shell));
    }
    if (turn_.depth == 0 && current_dir() != directory_) follow_directory(turn_, current_dir());
  }

 private:
  Value member(std::string_view key) const { return value_.attr("get").call({key}); }

  Turn& turn_;
  const LentState state_{turn_.state};
  const Json history_ = turn_.chat_history->snapshot();
  const Path directory_ = current_dir();
  Value value_;
};

}  // namespace

std::optional<std::string> ask_project_loop_hook(const std::string& command, Turn& turn, engine::Step& step) {
  const auto handler = loop_file().handler(starts_with_any(command, {"parent(", "learn(", "forget("}));
  if (!handler) return std::nullopt;
  const LoopContext context(turn, step);
  const ScopeExit applied([&] { context.apply(); });
  const Value answer = handler->call({command, context.value()});
  return answer.plain().is_string() ? std::optional(answer.text()) : std::nullopt;
}

std::optional<std::string> ask_extensions(const std::string& command, Turn& turn, engine::Step& /*step*/) {
  if (!get_runtime().has_interceptors()) return std::nullopt;
  const LentState state(turn.state);
  return get_runtime().intercept_loop(command,
                                      Value::dict({{"cwd", turn.cwd()},
                                                   {"depth", turn.depth},
                                                   {"agent_id", turn.agent_id.empty() ? Json() : turn.agent_id},
                                                   {"state", state.value()}}));
}

}  // namespace qorvane::extensions
