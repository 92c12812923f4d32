#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "base/json.hpp"
#include "base/text.hpp"
#include "bridge/registry.hpp"
#include "bridge/web_bridge.hpp"
#include "bridge/web_request.hpp"
#include "driver/loopback.hpp"
#include "net/http_server.hpp"
#include "net/url.hpp"

using namespace qorvane;

namespace {

constexpr std::string_view token = "fuzz-token-0123";
constexpr std::string_view cookie_secret = "fuzz-cookie-4567";

/// What a request may hold that decodes to the token or the cookie's secret without spelling it.
bool could_carry_token(std::string_view request) {
  return request.find(token) != std::string_view::npos || request.find(cookie_secret) != std::string_view::npos ||
         request.find('%') != std::string_view::npos;
}

/// A return address is "/" or what was asked without its blanks, and a kept one never names another host.
void check_return_target(const std::string& asked, uint16_t port) {
  const std::string kept = bridge::local_return_target(asked, port);
  if (kept == "/") return;
  if (kept != trim(asked, " \t")) std::abort();
  if (kept.find('\\') != std::string::npos || std::ranges::any_of(kept, [](char c) { return c >= 0 && c < 0x20; }))
    std::abort();
  if (const auto url = net::Url::parse(kept)) {
    if (url->host != "127.0.0.1" && url->host != "localhost") std::abort();
  } else if (kept.starts_with("//")) {
    std::abort();
  }
}

/// The request being sent; the server's handler reads it while the sender waits for the answer.
std::string_view sent;

/// A server that puts every request through the bridge's checks and readers, as its handlers do.
uint16_t bridge_server() {
  static net::HttpServer server({.read_timeout = 2s});
  static const uint16_t port = [] {
    server.fallback([](net::Exchange& exchange) {
      bridge::WebRequest web(exchange, server.port());
      web.trusted_host();
      if (web.authenticate(std::string(token), std::string(cookie_secret)) && !could_carry_token(sent)) std::abort();
      web.same_origin();
      web.json_content_type();
      check_return_target(web.query("return_to"), server.port());
      if (web.method() == "POST" && !web.json_body().is_object()) std::abort();
      web.reply(200, Json::object({{"ok", true}}));
    });
    return server.start();
  }();
  return port;
}

/// A raw request, from the first byte of its head to its body.
void send_request(std::string_view request) {
  sent = request;
  const uint16_t port = bridge_server();
  const size_t threads = fuzz::thread_count();
  const int fd = fuzz::connect_loopback(port);
  fuzz::send_all(fd, request);
  ::shutdown(fd, SHUT_WR);
  fuzz::receive(fd);
  fuzz::close_abruptly(fd);
  fuzz::wait_for_threads(threads);
}

/// The kinds that read and answer without starting work on this machine.
bool harmless(const Json& message) {
  const std::string kind = message["kind"].text();
  return kind != "chat" && kind != "exec" && kind != "delegate" && kind != "disconnect";
}

/// A request envelope as the registry takes it from the bridge: it is answered by exactly one final event.
void handle_envelope(std::string_view text) {
  static std::mutex mutex;
  static int finals = 0;
  static const std::shared_ptr<bridge::AgentRegistry> registry = [] {
    auto made = bridge::AgentRegistry::create(nullptr);
    made->set_sink([](const Json::Array& events, const std::string&) {
      const std::lock_guard lock(mutex);
      for (const Json& event : events) finals += event["type"].str() == "final";
    });
    return made;
  }();
  const std::optional<Json> message = Json::try_parse(text);
  if (!message || !harmless(*message)) return;
  finals = 0;
  registry->handle(*message);
  const std::lock_guard lock(mutex);
  if (finals != 1) std::abort();
}

}  // namespace

/// The first byte says what the rest is: a raw HTTP request to the bridge, or the JSON envelope of a request.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  data[0] % 2 == 0 ? send_request(rest) : handle_envelope(rest);
  return 0;
}
