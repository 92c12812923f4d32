/*
 * Times the steps between a streamed word and the screen: a new event redrawn in the agents view,
 * the hub's emit alone, and the mirror filter on one coloured chunk. The first two share the
 * process-wide hub, which `fill_transcript` loads before their timed loops start. Their tokens
 * stay in that hub, so later iterations run on a longer history than earlier ones.
 */
#include <benchmark/benchmark.h>

#include "runtime/agents.hpp"
#include "runtime/terminals.hpp"
#include "runtime/triggers.hpp"
#include "runtime/ui_hub.hpp"
#include "ui/agents_view/controller.hpp"
#include "ui/mirror.hpp"

namespace qorvane::ui::agents_view {
namespace {

runtime::AgentUIEvent token() {
  return {.event_type = "ai_stream", .agent_id = "rev", .terminal_name = "term0", .detail = "word "};
}

/// An employee with a long day behind it: replies, tool calls with output, and a reply streaming now.
void fill_transcript() {
  static bool done = false;
  // `exchange` returns the old flag, so later calls, from the other benchmark or a repeated run,
  // return here and don't fill the hub twice.
  if (std::exchange(done, true)) return;
  runtime::register_terminal({.name = "term0"});
  runtime::stop_trigger_scanner();
  runtime::AgentPtr rev = runtime::register_agent({.name = "rev", .role = runtime::AgentRole::pool});
  runtime::set_guarded(rev->home_terminal, std::string("term0"));
  auto& hub = runtime::ui_hub();
  // The size is checked between rounds only, so each `tool_started` has its `tool_finished` under
  // the same id. If each emit counts as one event, 299 rounds give 1495 and a 300th still runs.
  for (int round = 0; hub.agent_events("rev", 1500).events.size() < 1499; ++round) {
    const std::string id = fmt::format("call-{}", round);
    hub.emit({.event_type = "user", .agent_id = "rev", .detail = "Look at **part** " + std::to_string(round)});
    hub.emit({.event_type = "tool_started",
              .agent_id = "rev",
              .tool_call_id = id,
              .data = Json::object({{"name", "shell"}, {"command", "ls -la"}})});
    hub.emit({.event_type = "tool_output", .agent_id = "rev", .detail = repeat("file.txt  1 KiB\n", 20)});
    hub.emit({.event_type = "tool_finished",
              .agent_id = "rev",
              .tool_call_id = id,
              .data = Json::object({{"content", "shell"}})});
    hub.emit({.event_type = "ai",
              .agent_id = "rev",
              .detail = "Found it:\n- a `point` here\n- and **one** there\n\n| a | b |\n|--|--|\n| 1 | 2 |"});
  }
  hub.emit(token());
}

void token_to_frame(benchmark::State& state) {
  fill_transcript();
  AgentsModeController view({});
  // The first frame has the whole transcript to lay out; drawing it here keeps that cost out of
  // the timed loop.
  view.application().render({120, 40});
  for (auto _ : state) {
    runtime::ui_hub().emit(token());
    benchmark::DoNotOptimize(view.application().render({120, 40}));
  }
}
BENCHMARK(token_to_frame)->Unit(benchmark::kMicrosecond);

void hub_emit(benchmark::State& state) {
  fill_transcript();
  for (auto _ : state) benchmark::DoNotOptimize(runtime::ui_hub().emit(token()));
}
BENCHMARK(hub_emit);

void mirror_filter(benchmark::State& state) {
  const std::string chunk = "\x1b[38;5;252mword \x1b[0m";
  for (auto _ : state) benchmark::DoNotOptimize(filter_for_mirror(chunk));
}
BENCHMARK(mirror_filter);

}  // namespace
}  // namespace qorvane::ui::agents_view
