#include <benchmark/benchmark.h>

#include "workflow/store/run_store.hpp"
#include "workflow/zrt/grammar.hpp"

namespace qorvane::workflow {
namespace {

/// 1 MB of "#" and "(" in every mix that makes a naive lookahead rescan the rest of the source.
void parse_megabyte_of_hashes_and_parens(benchmark::State& state) {
  std::string source;
  while (source.size() < 1'000'000) source += "#a#(((# ((#[ x ";
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(zrt::parse(source));
    } catch (const zrt::ZrtParseError& error) {
      benchmark::DoNotOptimize(error.index());
    }
  }
  state.SetBytesProcessed(state.iterations() * std::ssize(source));
}
BENCHMARK(parse_megabyte_of_hashes_and_parens)->Unit(benchmark::kMillisecond);

/// One event of a 200-step run while the project's store holds `range(0)` finished runs of that size.
void one_event_among_stored_runs(benchmark::State& state) {
  Json finished = new_run("zrt", "flow.zrt", Json());
  for (int step = 0; step < 200; ++step) {
    finished = checkpoint(finished, "step_finished", Json::object({{"step", fmt::format("#agent{}#", step)}}));
    finished = emit(finished, "step_completed", Json::object({{"stepId", std::to_string(step)}}));
  }
  finished.set("status", "completed");
  Json store = Json::object({{"runs", Json::object()}});
  for (int64_t run = 0; run < state.range(0); ++run) {
    Json copy = finished;
    copy.set("runId", fmt::format("zrt-{:012x}", run));
    store.slot("runs").set(copy["runId"].str(), copy);
  }
  write_bytes(run_store_path(), store.dump({.indent = 2}));
  state.counters["store_MB"] = static_cast<double>(fs::file_size(run_store_path())) / 1e6;
  Json live = new_run("zrt", "live.zrt", Json());
  for (auto _ : state) live = emit(live, "step_started", Json::object({{"stepId", "1.2"}, {"agent", "writer"}}));
  wait_for_store_moves();
}
BENCHMARK(one_event_among_stored_runs)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvane::workflow
