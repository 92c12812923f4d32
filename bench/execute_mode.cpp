#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include "base/data.hpp"
#include "base/process.hpp"
#include "support/loopback_server.hpp"

/// The real program, in a home that it has used before, against a model that answers at once.
namespace qorvane {
namespace {

using test::LoopbackServer;

LoopbackServer::Reply streamed(Json delta, const char* finish_reason) {
  const Json choice = Json::object({{"delta", std::move(delta)}, {"finish_reason", finish_reason}});
  return {.body =
              fmt::format("data: {}\n\ndata: [DONE]\n\n", Json::object({{"choices", Json::array({choice})}}).dump())};
}

LoopbackServer::Reply final_answer() { return streamed(Json::object({{"content", "Done."}}), "stop"); }

LoopbackServer::Reply shell_call(const std::string& command) {
  const Json function = Json::object({{"name", "shell"}, {"arguments", Json::object({{"command", command}}).dump()}});
  return streamed(Json::object({{"tool_calls", Json::array({Json::object({{"function", function}})})}}), "tool_calls");
}

void run_program(benchmark::State& state, Strings arguments, const std::string& backend = {}) {
  arguments.insert(arguments.begin(), executable_path().parent_path() / "qorvane-cli");
  const RunResult run = run_process(arguments, {.extra_env = {{"QORVANE_BACKEND", backend}}});
  if (!run.ok()) state.SkipWithError(("qorvane-cli failed: " + run.err).c_str());
}

void print_version(benchmark::State& state) {
  for (auto _ : state) run_program(state, {"--version"});
}
BENCHMARK(print_version)->UseRealTime()->Unit(benchmark::kMillisecond);

void one_reply_task(benchmark::State& state) {
  const LoopbackServer model({final_answer()});
  run_program(state, {"-e", "say done"}, model.url());
  for (auto _ : state) run_program(state, {"-e", "say done"}, model.url());
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(one_reply_task)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);

/// From one request to the next, once the shell runs. The outputs differ, as a turn that repeats itself is slowed.
void step_that_runs_echo(benchmark::State& state) {
  constexpr size_t steps = 25;
  for (auto _ : state) {
    Locked<std::vector<TimePoint>> arrivals;
    const LoopbackServer model([&](const LoopbackServer::Request& request) {
      if (!contains(request.body, R"("main_loop")")) return final_answer();
      const auto seen = arrivals.lock();
      seen->push_back(Clock::now());
      return seen->size() > steps + 1 ? final_answer() : shell_call(fmt::format("echo hi {}", seen->size()));
    });
    run_program(state, {"-e", "greet", "--config", "loop_delay=0"}, model.url());
    const auto times = arrivals.get();
    if (times.size() > 1) state.SetIterationTime((times.back() - times[1]).count() / steps);
  }
}
BENCHMARK(step_that_runs_echo)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvane
