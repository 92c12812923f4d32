#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <array>

#include "base/files.hpp"
#include "driver/pty.hpp"
#include "fleet/terminal_manager.hpp"

namespace qorvane::fleet {
namespace {

/// 20 MB of printable lines, written once.
const Path& big_file() {
  static const Path path = [] {
    Path file = make_temp_dir("attach") / "20mb.txt";
    std::string line(99, 'x');
    line += '\n';
    std::string text;
    text.reserve(20'000'000);
    while (text.size() < 20'000'000) text += line;
    write_bytes(file, text);
    return file;
  }();
  return path;
}

/// `cat` of 20 MB through an entered terminal: the session's reader hands each piece to the attachment,
/// which looks for the detach marker and writes the rest to the screen.
void cat_through_entered_terminal(benchmark::State& state) {
  const Pty user;
  const Fd keyboard = open_file(user.device, O_RDWR | O_NOCTTY);
  const Fd screen = open_file("/dev/null", O_WRONLY);
  terminal::TerminalArbiter arbiter(keyboard.get());
  for (auto _ : state) {
    terminal::InteractiveSession cat({.command = "cat " + big_file().string()});
    cat.start();
    benchmark::DoNotOptimize(attach_pty(cat, {.arbiter = arbiter, .screen_fd = screen.get()}));
  }
  state.SetBytesProcessed(state.iterations() * 20'000'000);
}

/// The same bytes through a loop that waits 0.1 s for keys, then 0.02 s for the terminal, and reads 4096
/// bytes a turn. Without keys every turn pays the first wait, so it moves 1 MB here, not 20.
void cat_through_polling_loop(benchmark::State& state) {
  const Pty user;
  const Fd keyboard = open_file(user.device, O_RDWR | O_NOCTTY);
  std::array<char, 4096> buffer{};
  for (auto _ : state) {
    const Pty pty;
    const Child child = spawn({.argv = {"head", "-c", "1000000", big_file().string()}, .terminal = pty.device});
    for (;;) {
      pollfd keys{.fd = keyboard.get(), .events = POLLIN};
      ::poll(&keys, 1, 100);
      pollfd output{.fd = pty.master.get(), .events = POLLIN};
      if (::poll(&output, 1, 20) <= 0) continue;
      if (::read(pty.master.get(), buffer.data(), buffer.size()) <= 0) break;
    }
    child.wait();
  }
  state.SetBytesProcessed(state.iterations() * 1'000'000);
}

BENCHMARK(cat_through_entered_terminal)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(cat_through_polling_loop)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qorvane::fleet
