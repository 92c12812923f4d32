#include <benchmark/benchmark.h>

#include "context/snapshot/store.hpp"
#include "labs/inspector/context_view.hpp"

namespace qorvane::labs::inspector {
namespace {

/// A turn of `calls` steps whose thread already holds `steps` earlier steps, as a long session has.
std::string store_session(context::ContextSnapshotStore& store, size_t steps, size_t calls) {
  Json messages = Json::array();
  for (size_t step = 0; step < steps; ++step) {
    messages.push_back(
        Json::object({{"role", "assistant"}, {"content", fmt::format("step {}: {}", step, repeat("x", 200))}}));
    messages.push_back(Json::object({{"role", "tool"}, {"content", repeat("result line\n", 10)}}));
  }
  std::vector<context::SnapshotCall> batch;
  for (size_t call = 0; call < calls; ++call) {
    messages.push_back(Json::object({{"role", "user"}, {"content", fmt::format("call {}", call)}}));
    batch.push_back({.system_prompt = repeat("You are the agent.\n", 800),
                     .messages = messages,
                     .tool_schemas = Json::array({Json::object({{"name", "shell"}})}),
                     .metadata = Json::object({{"loop", call + 1}}),
                     .system_sections = Json::array()});
  }
  store.append_calls("bench", "conversation", batch);
  return "bench";
}

/// What `/prop` does before it shows anything: load the newest conversation and build its items.
void prop_on_a_long_session(benchmark::State& timer) {
  context::ContextSnapshotStore store(current_dir() / "contexts");
  const std::string session = store_session(store, static_cast<size_t>(timer.range(0)), 10);
  for (auto _ : timer) {
    const context::SnapshotConversation conversation = store.load_conversation(session, 1);
    std::vector<context::SnapshotCall> calls;
    for (const Json& record : conversation.calls) calls.push_back(store.expand_call(record));
    benchmark::DoNotOptimize(context_items(calls, false));
  }
}
BENCHMARK(prop_on_a_long_session)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qorvane::labs::inspector
