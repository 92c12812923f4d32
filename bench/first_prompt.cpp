#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <ctime>

#include "base/data.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "driver/pty.hpp"

/// The real program, in a home that it has used before, on a terminal that answers the colour query.
namespace qorvane {
namespace {

class ProgramOnTerminal {
 public:
  ProgramOnTerminal() {
    const winsize size{.ws_row = 40, .ws_col = 120};
    ioctl(pty_.master.get(), TIOCSWINSZ, &size);
    child_ = spawn({.argv = {executable_path().parent_path() / "qorvane-cli"}, .terminal = pty_.device});
  }
  ~ProgramOnTerminal() { child_.terminate(5s); }

  void wait_for_prompt() const {
    answer_colour_query();
    read_frame(read_until("›"));
  }

  /// Types the key as soon as the program has asked the terminal its question, and waits until the prompt shows it:
  /// on the caret's line of the first frame, or in a later frame, which redraws only what changed.
  void type_ahead(std::string_view key) const {
    answer_colour_query();
    write_all(pty_.master.get(), key);
    std::string seen = read_frame(read_until("›"));
    seen.erase(0, seen.rfind("›"));
    if (contains(strip_ansi(std::string_view(seen).substr(0, seen.find_first_of("\r\n"))), key)) return;
    while (true) {
      seen.erase(0, seen.find(frame_end) + frame_end.size());
      seen = read_frame(std::move(seen));
      if (contains(strip_ansi(std::string_view(seen).substr(0, seen.find(frame_end))), key)) return;
    }
  }

  Seconds cpu_time() const {
    clockid_t clock{};
    timespec used{};
    if (clock_getcpuclockid(child_.pid(), &clock) != 0 || clock_gettime(clock, &used) != 0) throw Error("it has ended");
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
  }

  double resident_megabytes() const {
    const Strings pages = split_words(read_bytes(fmt::format("/proc/{}/statm", child_.pid())));
    return std::stod(pages.at(1)) * static_cast<double>(getpagesize()) / (1024 * 1024);
  }

 private:
  void answer_colour_query() const {
    read_until("\x1b]11;?");
    write_all(pty_.master.get(), "\x1b]11;rgb:0000/0000/0000\x1b\\\x1b[?62c");
  }

  /// A frame is on the screen once the terminal has its end: until then the terminal holds it back.
  static constexpr std::string_view frame_end = "\x1b[?2026l";

  /// Reads on until the frame that `seen` has begun is whole. All that was read, `seen` first.
  std::string read_frame(std::string seen) const { return read_until(frame_end, std::move(seen)); }

  /// All that was read, `seen` first.
  std::string read_until(std::string_view wanted, std::string seen = {}) const {
    while (!contains(seen, wanted)) {
      const auto more = wait_readable(pty_.master.get(), 10s) ? read_some(pty_.master.get()) : std::nullopt;
      if (!more) throw Error("no prompt after: " + seen);
      seen += *more;
    }
    return seen;
  }

  Pty pty_;
  Child child_;
};

void first_prompt(benchmark::State& state) {
  ProgramOnTerminal().wait_for_prompt();
  for (auto _ : state) {
    const TimePoint start = Clock::now();
    const ProgramOnTerminal program;
    program.wait_for_prompt();
    state.SetIterationTime(elapsed_since(start).count());
  }
}
BENCHMARK(first_prompt)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

/// From the start to a key typed at once showing at the prompt.
void typing_shows(benchmark::State& state) {
  ProgramOnTerminal().wait_for_prompt();
  for (auto _ : state) {
    const TimePoint start = Clock::now();
    const ProgramOnTerminal program;
    program.type_ahead("q");
    state.SetIterationTime(elapsed_since(start).count());
  }
}
BENCHMARK(typing_shows)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void idle_at_prompt(benchmark::State& state) {
  constexpr Seconds watched = 5s;
  const ProgramOnTerminal program;
  program.wait_for_prompt();
  sleep_for(1s);  // what the start left to the background
  const Seconds before = program.cpu_time();
  for (auto _ : state) sleep_for(watched);
  state.counters["cpu_percent"] = 100 * (program.cpu_time() - before) / watched;
  state.counters["resident_MB"] = program.resident_megabytes();
}
BENCHMARK(idle_at_prompt)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qorvane
