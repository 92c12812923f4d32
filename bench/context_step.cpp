#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "context/request_capture.hpp"
#include "context/snapshot/store.hpp"
#include "context/turn_context.hpp"
#include "gateway/chat_body.hpp"
#include "runtime/model_window.hpp"

namespace qorvane::context {
namespace {

std::string output_of(size_t bytes, int seed) { return repeat(fmt::format("{:>39}\n", seed), bytes / 40); }

/// By default 200 conversations of half a megabyte each: both limits of the store are reached.
void fill_snapshot_store(int conversations = 200) {
  ContextSnapshotStore store;
  for (int i = 0; i < conversations; ++i) {
    store.append_call(
        "earlier", std::to_string(i),
        {.system_prompt = "prompt", .messages = Json::array({output_of(520'000, i)}), .tool_schemas = Json::array()});
  }
}

/// All that a step does about its context, with a thread of a megabyte and a full snapshot store.
/// The snapshot is written while the tools and the model work, so the wait for it is not timed.
void step_with_large_thread(benchmark::State& timer) {
  fill_snapshot_store();
  runtime::note_model_capability("large", 2'000'000);
  const auto deps = std::make_shared<runtime::LoopDeps>();
  deps->console = tui::Console::silent();
  const auto state = runtime::AgentState::create(Json::object({{"_session_id", "bench"}, {"_run_id", "run"}}));
  TurnContext turn({.deps = deps, .state = state});
  turn.use_model("large");
  turn.open("the task", false);
  const auto record = [&](size_t bytes) {
    turn.record({.calls = {{.id = turn.next_call_id(), .name = "shell.exec", .output = output_of(bytes, 0)}},
                 .reasoning = "thinking"});
  };
  for (int i = 0; i < 250; ++i) record(4000);
  const std::string prompt = output_of(16'000, 0);

  for (auto _ : timer) {
    const std::string fitted = fit_system_prompt(prompt, *state);
    const PreparedStep step = turn.prepare_step({.system_prompt = fitted, .live = {.task = "the task"}});
    gateway::ChatBody body{.fields = Json::object({{"messages", nullptr}})};
    Json messages = runtime::thread_to_json(step.messages);
    for (Json& message : messages.mutable_items())
      body.messages.push_back(std::make_shared<const Json>(std::move(message)));
    record_request(*state, {.capture = {.body = std::make_shared<const gateway::ChatBody>(std::move(body))},
                            .system_prompt = fitted});
    record(400);
    timer.PauseTiming();
    flush_captured_requests();
    timer.ResumeTiming();
  }
}
BENCHMARK(step_with_large_thread)->Iterations(50)->Unit(benchmark::kMillisecond);

/// The background writer's part of such a step, in a full store or in one with room to spare.
void snapshot_of_large_thread(benchmark::State& timer) {
  fill_snapshot_store(static_cast<int>(timer.range(0)));
  ContextSnapshotStore store;
  SnapshotCall call{.system_prompt = output_of(16'000, 0),
                    .messages = Json::array(),
                    .tool_schemas = Json::array(),
                    .metadata = output_of(80'000, 0)};
  for (int i = 0; i < 250; ++i) call.messages.push_back(Message::user(output_of(4000, i)).json());
  for (auto _ : timer) {
    call.messages.push_back("one more");
    store.append_call("bench", "writer", call);
  }
}
BENCHMARK(snapshot_of_large_thread)->Arg(200)->Arg(100)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvane::context
