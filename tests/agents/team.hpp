/*
 * Fixture for tests that need a primary agent and children running real turns without a real
 * backend. Tests choose the model with use_model or hold_until, start work through tool or the
 * spawner, and then wait with next_report or join_run. The model lives in spawner.deps, which tool
 * passes on with each call.
 */
#pragma once

#include <gmock/gmock.h>

#include "agents/children/spawn.hpp"
#include "agents/tools.hpp"
#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"
#include "support/scripted_turn.hpp"

namespace qorvane::agents {

/// A primary agent whose children run real turns against `model`.
class Team : public testing::Test {
 protected:
  using Model = std::function<gateway::ChatResult(const gateway::ChatRequest&)>;

  // The members below are initialized before this body runs, so primary is registered and spawner
  // exists when use_model writes to it.
  Team() {
    register_agent_tools();
    use_model([](const gateway::ChatRequest&) { return test::says("Done."); });
  }

  void use_model(Model model) {
    // The shared deps are const, so a new model means a new object; whoever copied the pointer
    // earlier keeps the old model.
    spawner.deps = std::make_shared<const runtime::LoopDeps>(
        runtime::LoopDeps{.generate_prompt = engine::generate_cli_prop_template,
                          .call_backend = std::move(model),
                          .console = tui::Console::silent()});
  }
  /// The model answers only once `gate` is set.
  void hold_until(const Event& gate) {
    use_model([gate](const gateway::ChatRequest&) {
      gate.wait();
      return test::says("Done.");
    });
  }

  Json tool(const std::string& name, std::string_view arguments = "{}", const std::string& caller = "primary") const {
    runtime::ToolCtx ctx{.deps = spawner.deps, .agent_id = caller};
    // The lookup is not checked, so the name must be a registered tool.
    return runtime::get_registry().get(name)->invoke(Json::parse(arguments), ctx);
  }
  // Waits up to ten seconds, then gives an empty Json instead of hanging the test.
  Json next_report() const { return primary->inbox.pop(10s).value_or(Json()); }
  static void join_run(const std::string& id) { runtime::guarded(runtime::get_agent(id)->thread)->wait(); }

  const runtime::AgentPtr primary = runtime::register_agent({.name = "primary", .role = runtime::AgentRole::primary});
  Spawner spawner{.parent_id = "primary"};
};

}  // namespace qorvane::agents
