#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "driver/pty.hpp"
#include "terminal/attach.hpp"
#include "terminal/marker_exec.hpp"

namespace qorvane::terminal {
namespace {

constexpr const char* million_lines = "seq 1 1000000";

InteractiveSession& shell() {
  static InteractiveSession bash({.command = "/bin/bash", .persistent = true});
  return bash;
}

void run_in_shell(benchmark::State& state, const char* command) {
  exec_in_deployed_shell("true", shell());
  for (auto _ : state) benchmark::DoNotOptimize(exec_in_deployed_shell(command, shell()));
}

void run_while_attached(benchmark::State& state) {
  const Pty user;
  const Fd keyboard = open_file(user.device, O_RDWR | O_NOCTTY);
  const Fd screen = open_file("/dev/null", O_WRONLY);
  TerminalArbiter arbiter(keyboard.get());
  const AttachTarget target{.arbiter = arbiter, .screen_fd = screen.get()};
  shell().start();
  for (auto _ : state) benchmark::DoNotOptimize(run_attached(shell(), million_lines, target));
}

/// The yardstick: a reader that does nothing with what it reads.
void read_bare_terminal(benchmark::State& state) {
  std::array<char, 65536> buffer{};
  for (auto _ : state) {
    const Pty pty;
    const Child child = spawn({.argv = split_words(million_lines), .terminal = pty.device});
    while (read(pty.master.get(), buffer.data(), buffer.size()) > 0) continue;
    child.wait();
  }
}

BENCHMARK_CAPTURE(run_in_shell, round_trip, "true")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_in_shell, million_lines, million_lines)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(run_while_attached)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(read_bare_terminal)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvane::terminal
