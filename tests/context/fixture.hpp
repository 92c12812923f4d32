#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/locked.hpp"
#include "context/turn_context.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/context_budget.hpp"
#include "runtime/model_window.hpp"

namespace qorvane::context {

inline std::string summary_about(std::string_view goal) {
  return fmt::format("## Goal\n- {}\n## Progress\n## Next Steps\n## Critical Context", goal);
}

/// Text of about that many tokens, in short lines.
inline std::string filler(int64_t tokens) {
  const std::string lines = repeat("lorem ipsum dolor sit amet\n", 100);
  // A sample of 100 lines is measured first. If it came to 700 tokens, 1400 tokens would take 1400
  // * 100 / 700 = 200 lines.
  return repeat("lorem ipsum dolor sit amet\n", static_cast<size_t>(tokens * 100 / Message::user(lines).tokens()));
}

/// A step that called one tool.
inline Thread tool_step(const std::string& id, std::string output, std::string reply = {},
                        std::string tool = "shell.exec") {
  // The message with the call comes first and its result second, so `front()` yields a call
  // without an answer.
  return thread_messages_for_turn(
      {.reply = std::move(reply), .calls = {{.id = id, .name = std::move(tool), .output = std::move(output)}}});
}

inline void extend(Thread& thread, const Thread& more) { thread.insert(thread.end(), more.begin(), more.end()); }

/// An agent on a model with a known window, whose side calls `answer` serves.
class ContextTest : public testing::Test {
 protected:
  ContextTest() {
    runtime::note_model_capability("model", 40'000, 4'000);
    deps->console = tui::Console::capturing({.width = 200});
    deps->call_backend = [this](const gateway::ChatRequest& request) {
      // Recording comes before answering, so `answer` can count its own request. The lock is gone
      // at the end of this statement, so `answer` may take it again.
      calls.lock()->push_back(request);
      return answer(request);
    };
  }

  int64_t usable() const { return runtime::compaction_budget(state.get()).usable; }
  Strings call_kinds() {
    Strings kinds;
    for (const auto& call : calls.get()) kinds.push_back(call.task_kind);
    return kinds;
  }

  std::function<gateway::ChatResult(const gateway::ChatRequest&)> answer = [](const gateway::ChatRequest&) {
    return gateway::ChatResult{.reply = summary_about("the goal")};
  };
  Locked<std::vector<gateway::ChatRequest>> calls;
  std::shared_ptr<runtime::LoopDeps> deps = std::make_shared<runtime::LoopDeps>();
  runtime::StatePtr state = runtime::AgentState::create(
      Json::object({{"_session_id", "session-1"}, {"_budget_model", "model"}, {"_request_overhead_tokens", 1000}}));
  // Members are initialised in the order of declaration, so `scope` has to come after the two
  // pointers it copies.
  CompactionScope scope{.deps = deps, .state = state};
};

}  // namespace qorvane::context
