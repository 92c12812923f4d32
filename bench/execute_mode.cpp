#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>

#include "base/data.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"

/// The real program, in a home that it has used before, against a model that answers at once, beside
/// floor_client: the least a client can do to send the same first request and run the same step.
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

/// How the program reaches the model: through the gateway, or over a direct route to an OpenAI-compatible server
/// on plain http, as a model server on the same machine is most often reached.
enum class Road { gateway, direct };

/// Runs the program to its end. With `peak_kib`, under GNU time, which gives that run's own peak resident memory
/// (the children's figure of getrusage is the largest of every child so far). Each road has a home and a project of
/// its own, which grow alike with its runs, so that neither road is measured in one that the other's runs filled.
void run_program(benchmark::State& state, Strings arguments, const std::string& url = {}, Road road = Road::gateway,
                 std::vector<long>* peak_kib = nullptr) {
  arguments.insert(arguments.begin(), executable_path().parent_path() / "qorvane-cli");
  const Path peak_file = test::sandbox() / "peak.txt";
  if (peak_kib) arguments.insert(arguments.begin(), {"/usr/bin/time", "-f", "%M", "-o", peak_file.string()});
  env::Map environment{{"QORVANE_BACKEND", road == Road::gateway ? url : ""}};
  Path project;
  if (road == Road::direct) {
    const Path home = test::sandbox() / "direct/home/.qorvane";
    project = test::sandbox() / "direct/project";
    make_dirs(project);
    environment["HOME"] = home.parent_path();
    environment["QORVANE_HOME"] = home;
    const Json route = Json::object({{"baseUrl", url + "/v1"}, {"model", "local-model"}, {"auth", "stored"}});
    test::put_file(home / "model_providers.json",
                   Json::object({{"version", 1}, {"providers", Json::object({{"own", route}})}}).dump());
    test::put_file(home / "model_keys.json", Json::object({{"own", "route-key"}}).dump());
    environment["QORVANE_MODEL_ROUTE"] = "own";
  }
  const RunResult run = run_process(arguments, {.cwd = project, .extra_env = environment});
  if (!run.ok()) state.SkipWithError(("qorvane-cli failed: " + run.err).c_str());
  if (peak_kib && run.ok()) peak_kib->push_back(std::stol(read_bytes(peak_file)));
}

/// The first request's body as the program sends it, kept in a file for the floor to send.
const Path& first_body() {
  static const Path path = [] {
    const LoopbackServer model({final_answer()});
    const Path program = executable_path().parent_path() / "qorvane-cli";
    run_process({program, "-e", "say done"}, {.extra_env = {{"QORVANE_BACKEND", model.url()}}});
    const auto requests = model.requests();
    return test::put_file("first-request.json", requests.empty() ? "" : requests.front().body);
  }();
  return path;
}

/// Runs the floor and returns the peak resident memory that it reports, in MB.
double run_floor(benchmark::State& state, const std::string& url, Strings arguments = {}) {
  arguments.insert(arguments.begin(), {executable_path().parent_path() / "floor_client", url, first_body()});
  const RunResult run = run_process(arguments);
  if (!run.ok()) state.SkipWithError(("floor_client failed: " + run.err).c_str());
  return run.ok() ? std::stod(run.out) / 1024 : 0;
}

/// From the start of the process to the first request that reaches the model.
template <class Run>
void time_to_first_request(benchmark::State& state, const Run& run) {
  for (auto _ : state) {
    Locked<std::optional<TimePoint>> arrival;
    const LoopbackServer model([&](const LoopbackServer::Request&) {
      if (auto first = arrival.lock(); !*first) *first = Clock::now();
      return final_answer();
    });
    const TimePoint start = Clock::now();
    run(model.url());
    if (const auto when = arrival.get()) state.SetIterationTime(std::chrono::duration<double>(*when - start).count());
  }
}

void print_version(benchmark::State& state) {
  for (auto _ : state) run_program(state, {"--version"});
}
BENCHMARK(print_version)->UseRealTime()->Unit(benchmark::kMillisecond);

void one_reply_task(benchmark::State& state, Road road) {
  const LoopbackServer model({final_answer()});
  run_program(state, {"-e", "say done"}, model.url(), road);
  for (auto _ : state) run_program(state, {"-e", "say done"}, model.url(), road);
  std::vector<long> peaks_kib;
  for (int run = 0; run < 7; ++run) run_program(state, {"-e", "say done"}, model.url(), road, &peaks_kib);
  if (peaks_kib.empty()) return;
  std::nth_element(peaks_kib.begin(), peaks_kib.begin() + peaks_kib.size() / 2, peaks_kib.end());
  state.counters["peak_MB"] = static_cast<double>(peaks_kib[peaks_kib.size() / 2]) / 1024;  // MiB: time counts KiB
}
BENCHMARK_CAPTURE(one_reply_task, gateway, Road::gateway)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(one_reply_task, direct, Road::direct)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void first_request(benchmark::State& state, Road road) {
  time_to_first_request(state, [&](const std::string& url) { run_program(state, {"-e", "say done"}, url, road); });
}
BENCHMARK_CAPTURE(first_request, gateway, Road::gateway)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_request, direct, Road::direct)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void floor_first_request(benchmark::State& state) {
  time_to_first_request(state, [&](const std::string& url) { run_floor(state, url); });
}
BENCHMARK(floor_first_request)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void floor_one_reply_task(benchmark::State& state) {
  const LoopbackServer model({final_answer()});
  double peak = 0;
  for (auto _ : state) peak = std::max(peak, run_floor(state, model.url()));
  state.counters["peak_MB"] = peak;
}
BENCHMARK(floor_one_reply_task)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);

/// The size of each block of the first request body: each labelled part of the system prompt, each tool.
void first_request_body(benchmark::State& state) {
  const Json body = Json::parse(read_bytes(first_body()));
  const auto block = [&](const std::string& name, size_t bytes) {
    state.counters["block " + name] = static_cast<double>(bytes);
  };
  std::string system = body["systemPrompt"].str();
  for (const Json& message : body["messages"].items()) {
    if (system.empty() && message["role"] == "system") system = message["content"].str();
  }
  // A part is a tag on a line of its own; a part that holds others is counted as those.
  std::vector<std::pair<std::string, size_t>> open;
  size_t in_parts = 0;
  bool has_parts = false;
  for (size_t at = 0; at < system.size();) {
    const size_t end = std::min(system.find('\n', at), system.size());
    const std::string_view line = std::string_view(system).substr(at, end - at);
    const size_t name_end = line.find_first_of(" >");
    if (line.starts_with("</") && !open.empty() && line.substr(2, name_end - 2) == open.back().first) {
      if (!has_parts) {
        block("system: " + open.back().first, end - open.back().second);
        in_parts += end - open.back().second;
      }
      open.pop_back();
      has_parts = true;
    } else if (line.starts_with('<') && name_end != line.npos &&
               line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", 1) == name_end) {
      open.emplace_back(line.substr(1, name_end - 1), at);
      has_parts = false;
    }
    at = end + 1;
  }
  block("system: the rest", system.size() - in_parts);
  block("system prompt", system.size());
  size_t tools = 0;
  for (const Json& tool : body["tools"].items()) {
    const size_t size = tool.compact().size();
    block("tool " + tool["function"]["name"].str(), size);
    tools += size;
  }
  block("tools", tools);
  state.counters["tools_offered"] = static_cast<double>(body["tools"].items().size());
  block("body", read_bytes(first_body()).size());
  for (auto _ : state) benchmark::DoNotOptimize(body);
}
BENCHMARK(first_request_body)->Iterations(1);

/// From one request to the next, once the shell runs. The outputs differ, as a turn that repeats itself is slowed.
void step_that_runs_echo(benchmark::State& state, Road road) {
  constexpr size_t steps = 25;
  for (auto _ : state) {
    Locked<std::vector<TimePoint>> arrivals;
    const LoopbackServer model([&](const LoopbackServer::Request& request) {
      // A direct route's requests carry no task kind: each that offers tools is a step.
      const bool step =
          road == Road::gateway ? contains(request.body, R"("main_loop")") : contains(request.body, R"("tools")");
      if (!step) return final_answer();
      const auto seen = arrivals.lock();
      seen->push_back(Clock::now());
      return seen->size() > steps + 1 ? final_answer() : shell_call(fmt::format("echo hi {}", seen->size()));
    });
    run_program(state, {"-e", "greet", "--config", "loop_delay=0"}, model.url(), road);
    const auto times = arrivals.get();
    if (times.size() > 1) state.SetIterationTime((times.back() - times[1]).count() / steps);
  }
}
BENCHMARK_CAPTURE(step_that_runs_echo, gateway, Road::gateway)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(step_that_runs_echo, direct, Road::direct)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void floor_step_that_runs_echo(benchmark::State& state) {
  constexpr size_t steps = 25;
  for (auto _ : state) {
    Locked<std::vector<TimePoint>> arrivals;
    const LoopbackServer model([&](const LoopbackServer::Request&) {
      arrivals.lock()->push_back(Clock::now());
      return final_answer();
    });
    run_floor(state, model.url(), {std::to_string(steps + 2)});
    const auto times = arrivals.get();
    if (times.size() > 1) state.SetIterationTime((times.back() - times[1]).count() / steps);
  }
}
BENCHMARK(floor_step_that_runs_echo)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvane
