#include <benchmark/benchmark.h>

#include <mutex>

#include "base/hash.hpp"
#include "bridge/web_bridge.hpp"
#include "net/http.hpp"
#include "net/websocket_client.hpp"
#include "support/sandbox.hpp"

namespace qorvane::bridge {
namespace {

constexpr std::string_view token = "bench-token";

/// A bridge on loopback, as a hosted application reaches it.
struct Running {
  Running() {
    const Outcome started = bridge.start(
        {.registry = registry, .token = std::string(token), .agent_id = "local-bench", .profile = {"b", {}}});
    if (!started) throw Error(started.message);
  }
  ~Running() {
    registry->unregister();
    bridge.stop();
  }
  net::HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {}) const {
    return net::fetch(
        {.method = method,
         .url = fmt::format("http://127.0.0.1:{}{}", bridge.port(), target),
         .headers = {{"Authorization", "token " + std::string(token)}, {"Content-Type", "application/json"}},
         .body = body,
         .timeout = 30s,
         .proxy = ""});
  }

  std::shared_ptr<AgentRegistry> registry = AgentRegistry::create(nullptr);
  WebBridge bridge;
};

/// A page that polls for the newest events while 10,000 are buffered: the answer must not cost a scan.
void poll_updates_over_ten_thousand_events(benchmark::State& state) {
  Running running;
  Json::Array events;
  for (int i = 0; i < 10'000; ++i) events.push_back(Json::object({{"type", "stdout"}, {"content", "line of output"}}));
  running.bridge.push_unsolicited(events);
  for (auto _ : state) {
    const net::HttpResponse answer = running.call("GET", "/api/agents/local-bench/updates?since=9990");
    if (answer.status != 200) state.SkipWithError("updates failed");
    benchmark::DoNotOptimize(answer.body);
  }
}
BENCHMARK(poll_updates_over_ten_thousand_events)->Unit(benchmark::kMicrosecond);

/// A 10 MiB file written and read back through the workspace API, base64 in JSON both ways.
void file_round_trip_of_ten_mebibytes(benchmark::State& state) {
  const Running running;
  const std::string content(max_local_file_bytes, 'x');
  const std::string body = Json::object({{"path", "big.bin"}, {"contentBase64", base64_encode(content)}}).compact();
  for (auto _ : state) {
    if (running.call("POST", "/api/local-fs/write", body).status != 200) state.SkipWithError("write failed");
    const net::HttpResponse read = running.call("GET", "/api/local-fs/read?path=big.bin");
    if (read.status != 200) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read.body);
  }
  state.SetBytesProcessed(state.iterations() * 2 * std::ssize(content));
}
BENCHMARK(file_round_trip_of_ten_mebibytes)->Unit(benchmark::kMillisecond);

/// A page command printing 4 MiB, streamed as events (the first 256 KiB of it) until its end.
void exec_output_stream(benchmark::State& state) {
  const Running running;
  running.registry->set_app_mode(Json::object({{"approval", "auto"}}));
  const std::string body = Json::object({{"reqId", "b"}, {"cmd", "head -c 4194304 /dev/zero | tr '\\0' a"}}).compact();
  for (auto _ : state) {
    const net::HttpResponse streamed = running.call("POST", "/api/local-exec", body);
    if (streamed.body.find("\"success\"") == std::string::npos) state.SkipWithError("the command failed");
    benchmark::DoNotOptimize(streamed.body);
  }
  state.SetBytesProcessed(state.iterations() * 4194304);
}
BENCHMARK(exec_output_stream)->Unit(benchmark::kMillisecond);

/// A page terminal printing 4 MiB, relayed to its viewer as binary frames up to the mark after it.
void pty_relay_throughput(benchmark::State& state) {
  const Running running;
  constexpr size_t printed = 4 << 20;
  struct Seen {
    std::mutex mutex;
    std::string tail;
  };
  auto seen = std::make_shared<Seen>();
  const Event marked;
  const auto viewer = net::WebSocketClient::connect(
      fmt::format("ws://127.0.0.1:{}/api/local-pty?id=bench&token={}", running.bridge.port(), token), 10s,
      [seen, marked](std::string message) {
        const std::lock_guard lock(seen->mutex);
        // The typed line shows the mark quoted; only the command's own output spells it whole.
        const std::string joined = seen->tail + message;
        if (joined.find("RELAYED") != std::string::npos) marked.set();
        seen->tail = joined.substr(joined.size() - std::min<size_t>(joined.size(), 8));
      });
  for (auto _ : state) {
    {
      const std::lock_guard lock(seen->mutex);
      seen->tail.clear();
    }
    marked.clear();
    viewer->send_binary(fmt::format("head -c {} /dev/zero | tr '\\0' a; echo REL''AYED\n", printed));
    if (!marked.wait_for(60s)) state.SkipWithError("the output did not arrive");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * printed));
  viewer->close();
}
BENCHMARK(pty_relay_throughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qorvane::bridge
