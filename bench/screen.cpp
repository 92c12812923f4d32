#include <benchmark/benchmark.h>

#include "tui/console.hpp"
#include "tui/markdown.hpp"
#include "tui/painter.hpp"
#include "ui/browser/resource_browser.hpp"
#include "ui/dialog.hpp"

namespace qorvane {
namespace {

constexpr tui::Size large_screen{200, 50};
constexpr int row_count = 10000;

std::string row_title(int number) { return fmt::format("src/module_{}/a_source_file_{}.cpp", number % 97, number); }

ui::BrowserOptions many_rows() {
  return {.title = "Files",
          .load_items =
              [] {
                std::vector<ui::UIItem> items;
                for (int i = 0; i < row_count; ++i)
                  items.push_back({std::to_string(i), row_title(i), "changed today", "ok"});
                return items;
              },
          .load_detail =
              [](const ui::UIItem& item) {
                return ui::UIDetail::text(item.title, repeat(repeat("some words of text ", 6) + "\n", 200));
              }};
}

/// Types one character and takes it back, with the frame after each: two keys.
void type_and_erase(benchmark::State& state, tui::Application& app) {
  for (auto _ : state) {
    for (const tui::Key& key : {tui::Key{"7", "7"}, tui::Key{"backspace"}}) {
      app.feed(key);
      benchmark::DoNotOptimize(app.render(large_screen));
    }
  }
}

void FullFrame(benchmark::State& state) {
  ui::ResourceBrowser browser(many_rows());
  browser.start();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tui::Painter().paint(browser.application().render(large_screen).grid, tui::ColorDepth::rgb));
  }
}

void FilterBrowserTwoKeys(benchmark::State& state) {
  ui::ResourceBrowser browser(many_rows());
  browser.start();
  browser.application().feed(tui::Key{"/"});
  browser.application().feed(tui::Key{"paste", "modfile"});
  type_and_erase(state, browser.application());
}

void FilterDialogTwoKeys(benchmark::State& state) {
  std::vector<ui::Choice> rows;
  for (int i = 0; i < row_count; ++i) rows.push_back({row_title(i), "changed today"});
  ui::Dialog dialog(std::move(rows), {.search = true});
  dialog.application().feed(tui::Key{"paste", "modfile"});
  type_and_erase(state, dialog.application());
}

void LongMarkdownReply(benchmark::State& state) {
  const tui::Markdown reply(repeat(
      "## Step\n\n" + repeat("Some **bold** words and `code`. ", 8) + "\n\n- one\n- two\n\n```\nls -l\n```\n\n", 50));
  const auto console = tui::Console::capturing({.width = 120, .depth = tui::ColorDepth::rgb});
  for (auto _ : state) benchmark::DoNotOptimize(console->render(reply));
}

BENCHMARK(FullFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(FilterBrowserTwoKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(FilterDialogTwoKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(LongMarkdownReply)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvane
