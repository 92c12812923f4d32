#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/thread.hpp"
#include "engine/agent_loop.hpp"
#include "engine/prompt_blocks.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/tool_registry.hpp"

/// Runs real turns against a model that answers from a script.
namespace qorvane::test {

inline gateway::ChatResult says(std::string text, std::string finish_reason = "stop") {
  return {.reply = std::move(text), .finish_reason = std::move(finish_reason)};
}

inline gateway::ChatResult calls(std::vector<gateway::ToolCall> tool_calls) {
  return {.tool_calls = std::move(tool_calls), .finish_reason = "tool_calls"};
}

inline gateway::ChatResult call(std::string tool, std::initializer_list<Json::Member> arguments = {}) {
  return calls({{std::move(tool), Json::object(arguments)}});
}

/// All that the model would read of a request's thread.
inline std::string thread_text(const gateway::ChatRequest& request) {
  std::string text;
  for (const auto& message : request.messages) text += (*message)["content"].text() + "\n";
  return text;
}

/// The records of that type in the project's journal.
inline std::vector<Json> journal_records(std::string_view type) {
  std::vector<Json> records;
  for (const std::string& line : split_lines(read_text(".qorvane/events.jsonl").value_or(""))) {
    if (Json record = Json::parse(line); record["type"].str() == type) records.push_back(std::move(record));
  }
  return records;
}

class ScriptedTurn : public testing::Test {
 protected:
  ScriptedTurn() {
    foundation::set_runtime_config("loop_delay", 0);
    foundation::set_runtime_config("dynamic_context", false);
    deps.generate_prompt = engine::generate_cli_prop_template;
    deps.console = tui::Console::capturing({.width = 400});
    deps.call_backend = [this](const gateway::ChatRequest& request) {
      // A side call may come after the test has ended, so it must not touch the fixture.
      return request.task_kind == gateway::main_loop_task ? answer(request) : gateway::ChatResult();
    };
    options.events_cb = [this](const runtime::LoopEvents& more) {
      events.insert(events.end(), more.begin(), more.end());
    };
  }

  static void add_tool(std::string name, runtime::ToolHandler handler) {
    runtime::get_registry().register_tool({.name = std::move(name),
                                           .description = "A tool of this test.",
                                           .invoke = std::move(handler),
                                           .trust_level = runtime::TrustLevel::builtin});
  }
  /// A tool that always gives that result.
  static void add_tool(std::string name, const runtime::ToolResult& result) {
    add_tool(std::move(name), [result](const Json&, runtime::ToolCtx&) { return result; });
  }

  /// Runs one turn, which carries on from the one before. Past the script's end the model says "Done.".
  engine::TurnResult run(std::deque<gateway::ChatResult> answers, const std::string& input = "do it") {
    script_ = std::move(answers);
    options.deps = std::make_shared<const runtime::LoopDeps>(deps);
    options.input = input;
    options.chat_history->append_user(input);
    const ScopeExit hurry = skip_pauses();
    engine::TurnResult result = engine::run_agent_loop(options);
    options.state = result.state;
    return result;
  }

  std::string shown() const { return deps.console->captured(); }
  std::string notes() const { return options.state->text("shortTermMemory"); }

  runtime::LoopDeps deps;
  engine::TurnOptions options;
  /// The agent's steps; side calls are answered with nothing.
  std::vector<gateway::ChatRequest> requests;
  runtime::LoopEvents events;
  /// Called with the number of each step, from 1, before it is answered.
  std::function<void(size_t)> on_request;

 private:
  /// Runs the clock fast between steps, where a turn backs off after a failure, and never during a call.
  ScopeExit skip_pauses() {
    options.progress_cb = [this](const runtime::StatePtr&, engine::TurnPhase phase) { phase_ = phase; };
    const auto finished = std::make_shared<std::atomic<bool>>(false);
    const Event stopped = run_in_background("skip-pauses", [this, finished] {
      for (; !*finished; std::this_thread::sleep_for(1ms)) {
        if (phase_ == engine::TurnPhase::working) advance_clock(100ms);
      }
    });
    return ScopeExit([finished, stopped] {
      *finished = true;
      stopped.wait();
    });
  }

  gateway::ChatResult answer(const gateway::ChatRequest& request) {
    requests.push_back(request);
    if (on_request) on_request(requests.size());
    if (script_.empty()) return says("Done.");
    const ScopeExit next([&] { script_.pop_front(); });
    return script_.front();
  }

  std::deque<gateway::ChatResult> script_;
  std::atomic<engine::TurnPhase> phase_ = engine::TurnPhase::preparing;
};

}  // namespace qorvane::test
