#include <benchmark/benchmark.h>

#include "tui/painter.hpp"
#include "ui/prompt/session.hpp"

namespace qorvane {
namespace {

/// A prompt that is driven as its own loop would: bytes to keys, keys to a frame, the frame to bytes.
class DrivenPrompt {
 public:
  explicit DrivenPrompt(tui::History history) : session_(std::move(history), {}) {}

  void receive(std::string_view bytes) {
    tui::Application& app = session_.editor().app();
    for (const auto& event : parser_.feed(bytes)) app.feed(event);
    benchmark::DoNotOptimize(painter_.paint(app.render({200, 50}).grid, tui::ColorDepth::rgb));
  }

 private:
  ui::PromptSession session_;
  tui::KeyParser parser_;
  tui::Painter painter_;
};

/// No entry begins with what is typed, so each key looks through all of them.
void KeyWithLongHistory(benchmark::State& state) {
  tui::History history;
  for (int i = 0; i < 50000; ++i) history.add(fmt::format("explain what module_{} does, and why", i));
  DrivenPrompt prompt(std::move(history));
  prompt.receive("explain what module_");
  bool erase = true;
  prompt.receive("x");
  for (auto _ : state) prompt.receive((erase = !erase) ? "\x7f" : "x");
}

void MegabytePaste(benchmark::State& state) {
  const std::string paste = "\x1b[200~" + repeat("a line of a long log, 32 bytes\r\n", 32768) + "\x1b[201~";
  for (auto _ : state) {
    DrivenPrompt prompt{tui::History()};
    for (size_t at = 0; at < paste.size(); at += 4096) prompt.receive(std::string_view(paste).substr(at, 4096));
  }
}

BENCHMARK(KeyWithLongHistory)->Unit(benchmark::kMillisecond);
BENCHMARK(MegabytePaste)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvane
