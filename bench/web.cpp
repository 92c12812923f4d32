#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "foundation/runtime_config.hpp"
#include "support/loopback_server.hpp"
#include "web/browser/session.hpp"
#include "web/fetch.hpp"

namespace qorvane::web {
namespace {

double peak_megabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

/// A 2 MB page of ordinary article markup, served from this machine and read as text.
void fetch_large_page(benchmark::State& state) {
  std::string page = "<!doctype html><title>Long</title><main>";
  for (int n = 0; page.size() < (2 << 20); ++n) {
    page += fmt::format(
        "<h2>Section {}</h2><p>Some <b>words</b> of paragraph {} with <a href='/x{}'>a link</a>, "
        "more words and <i>more</i> again.</p><ul><li>one</li><li>two</li></ul>",
        n, n, n);
  }
  page += "</main>";
  const test::LoopbackServer site(
      std::vector<test::LoopbackServer::Reply>{{.body = page, .headers = {"Content-Type: text/html"}}});
  const double before = peak_megabytes();
  for (auto _ : state) {
    const FetchOutcome outcome = fetch_page({.url = site.url(), .allow_local = true});
    if (!outcome.ok) state.SkipWithError(outcome.error.c_str());
    benchmark::DoNotOptimize(outcome.text);
  }
  state.SetBytesProcessed(state.iterations() * std::ssize(page));
  state.counters["peak_MB"] = peak_megabytes();
  state.counters["peak_growth_MB"] = peak_megabytes() - before;
}
BENCHMARK(fetch_large_page)->Unit(benchmark::kMillisecond);

/// A browser session with its display, live view and page, started and closed.
void browser_session(benchmark::State& state) {
  for (auto _ : state) {
    BrowserSession session("bench", {});
    session.run([](Page& page) { return Json(page.url()); });
    session.close();
  }
}
BENCHMARK(browser_session)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace qorvane::web
