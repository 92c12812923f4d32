#include <benchmark/benchmark.h>

#include "base/hash.hpp"
#include "base/text.hpp"
#include "safety/credential_content.hpp"
#include "safety/policy.hpp"
#include "safety/redactor.hpp"
#include "safety/secret_guard.hpp"
#include "safety/store_guard.hpp"
#include "terminal/descendants.hpp"

namespace qorvane::safety {
namespace {

void start_the_guard() {
  static const bool started = [] {
    store_guard::start(terminal::descendants::model_processes, {});
    return true;
  }();
  (void)started;
}

/// What every decision pays first: the stores' identities, unchanged.
void store_look(benchmark::State& state) {
  start_the_guard();
  for (auto _ : state) store_guard::look();
}
BENCHMARK(store_look)->Unit(benchmark::kMicrosecond);

/// What a tool call of the model's pays around it, the search for its processes included.
void store_call_window(benchmark::State& state) {
  start_the_guard();
  for (auto _ : state) {
    store_guard::ModelCall call;
    benchmark::DoNotOptimize(call.finish());
  }
}
BENCHMARK(store_call_window)->Unit(benchmark::kMicrosecond);

void model_processes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(terminal::descendants::model_processes());
}
BENCHMARK(model_processes)->Unit(benchmark::kMicrosecond);

void policy(benchmark::State& state, const char* command) {
  for (auto _ : state) benchmark::DoNotOptimize(evaluate(command));
  state.SetLabel(std::string(to_string(evaluate(command).action)));
}
BENCHMARK_CAPTURE(policy, simple, "git status --short")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(policy, pipeline, "cd build && make -j8 2>&1 | tail -n 20")->Unit(benchmark::kMicrosecond);

/// A line at the longest that the policy takes: one long message, and many short commands.
const std::string long_message = "git commit -m \"" + repeat("Fix the parser. ", 623) + "\"";
const std::string long_chain = repeat("grep -n main src/app.cpp | head -n 3 && ", 250);
BENCHMARK_CAPTURE(policy, long_message, long_message.c_str())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(policy, long_chain, long_chain.c_str())->Unit(benchmark::kMicrosecond);

/// Each, repeated, nearly matches one of the patterns at every position.
const Strings hostile_units{"a",
                            "a.",
                            "a_",
                            "a@",
                            "a/",
                            "1 ",
                            "eyJ-",
                            "pwd=\"",
                            "aws key ",
                            "://a:",
                            "password is word ",
                            "-----BEGIN PRIVATE KEY-",
                            "-----BEGIN "
                            "PRIVATE KEY-----",
                            "token=**** "};

void hostile(benchmark::State& state, void (*scan)(std::string_view)) {
  const std::string& unit = hostile_units[static_cast<size_t>(state.range(0))];
  const std::string text = repeat(unit, 1'000'000 / unit.size());
  state.SetLabel(unit);
  for (auto _ : state) scan(text);
}
void each_unit(benchmark::internal::Benchmark* run) {
  run->DenseRange(0, static_cast<int>(hostile_units.size()) - 1)->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(hostile, gate, [](std::string_view text) { input_error(text); })->Apply(each_unit);
BENCHMARK_CAPTURE(hostile, redactor, [](std::string_view text) { scan_text(text); })->Apply(each_unit);
BENCHMARK_CAPTURE(hostile, credential_content, [](std::string_view text) {
  mask_credential_content(text);
})->Apply(each_unit);

/// What a tool's result pays on its way to the model: 64 KiB of a build's output, with no credential in it.
void credential_mask(benchmark::State& state) {
  const std::string text = repeat("src/engine/dispatch.cpp:112:7: warning: unused variable 'x0' [-Wunused]\n", 900);
  for (auto _ : state) benchmark::DoNotOptimize(mask_credential_content(text));
}
BENCHMARK(credential_mask)->Unit(benchmark::kMicrosecond);

/// The same for 64 KiB of a compiler's command lines, whose long paths read as base64.
void credential_mask_paths(benchmark::State& state) {
  const std::string text = repeat(
      "/usr/bin/clang++-19 -I/usr/lib/x86_64-linux-gnu/include -L/usr/lib/x86_64-linux-gnu/libstdc++ -o main\n", 630);
  for (auto _ : state) benchmark::DoNotOptimize(mask_credential_content(text));
}
BENCHMARK(credential_mask_paths)->Unit(benchmark::kMicrosecond);

/// The same for 64 KiB of a dump, all of it to decode: base64 in wrapped lines, then hex.
void credential_mask_encoded(benchmark::State& state) {
  std::string bytes;
  for (uint32_t n = 1; bytes.size() < 48 * 1024; n = n * 1103515245 + 12345)
    bytes.push_back(static_cast<char>(n >> 16));
  std::string text;
  const std::string encoded = state.range(0) == 0 ? base64_encode(bytes) : to_hex(bytes.substr(0, 32 * 1024));
  for (size_t at = 0; at < encoded.size(); at += 76) text += encoded.substr(at, 76) + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(mask_credential_content(text));
}
BENCHMARK(credential_mask_encoded)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qorvane::safety
