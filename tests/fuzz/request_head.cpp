/*
 * Fuzzes the reading of HTTP request heads in two ways, picked by the parity of the first input
 * byte. After an even byte the rest goes straight to parse_request_head, and whatever parses must
 * be well formed and survive being written and read again. After an odd byte the rest goes over
 * loopback to one long-lived server, whose fallback handler copies the request into a shared slot
 * under a mutex. The fuzz thread clears that slot before sending and compares it with the parser's
 * result once the connection is over. A broken expectation aborts, which the fuzzer reports as a
 * crash.
 */
#include "net/request_head.hpp"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "driver/loopback.hpp"
#include "net/http_server.hpp"

using namespace qorvane;

namespace {

constexpr size_t max_head = 4096;

bool is_lower_token(std::string_view name) {
  return !name.empty() && std::ranges::none_of(name, [](char c) { return c >= 'A' && c <= 'Z'; });
}

/// What a parsed head holds is what a well-formed head can say, and it reads the same once written again.
void check_head(const net::ServerRequest& request) {
  if (request.method.empty() || !request.target.starts_with('/') ||
      request.path != request.target.substr(0, request.target.find('?'))) {
    std::abort();
  }
  std::string written = request.method + " " + request.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) {
    // The length 3 is spelled out because a view made from the bare literal would end at the NUL
    // and never search for that byte.
    if (!is_lower_token(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) std::abort();
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) std::abort();
    written += name + ": " + value + "\r\n";
  }
  if (request.content_length) {
    const std::string declared = request.header("content-length");
    // The digit test must come before stoull, which skips leading blanks, takes a sign and stops
    // at the first other character: "+5" or "5x" would otherwise compare equal to 5.
    if (declared.empty() || !std::ranges::all_of(declared, ::isdigit) ||
        std::stoull(declared) != *request.content_length)
      std::abort();
  }
  const auto again = net::parse_request_head(written + "\r\n");
  if (!again || again->method != request.method || again->target != request.target ||
      again->headers != request.headers || again->content_length != request.content_length) {
    std::abort();
  }
}

std::mutex seen_mutex;
std::optional<net::ServerRequest> seen;

uint16_t recording_server() {
  static net::HttpServer server({.read_timeout = 2s, .max_head = max_head});
  static const uint16_t port = [] {
    server.fallback([](net::Exchange& exchange) {
      {
        const std::lock_guard lock(seen_mutex);
        seen = exchange.request();
      }
      exchange.respond({.body = "seen"});
    });
    return server.start();
  }();
  return port;
}

/// The server hands its handler exactly the head that the reader makes of the same bytes, or answers
/// without calling it.
void through_the_server(std::string_view bytes) {
  {
    const std::lock_guard lock(seen_mutex);
    seen.reset();
  }
  const uint16_t port = recording_server();
  const size_t threads = fuzz::thread_count();
  const int fd = fuzz::connect_loopback(port);
  fuzz::send_all(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  const std::string answer = fuzz::receive(fd);
  fuzz::close_abruptly(fd);
  fuzz::wait_for_threads(threads);
  // The 4 is the length of the blank-line terminator. With the terminator at 4092 the head is 4096
  // bytes and still fits; at 4093 it is too long, and the handler must not have been called.
  const size_t end = bytes.find("\r\n\r\n");
  const auto expected = end == std::string_view::npos || end + 4 > max_head
                            ? std::nullopt
                            : net::parse_request_head(bytes.substr(0, end + 4));
  const std::lock_guard lock(seen_mutex);
  if (expected.has_value() != seen.has_value()) std::abort();
  if (expected && (expected->target != seen->target || expected->headers != seen->headers ||
                   expected->content_length != seen->content_length || !answer.starts_with("HTTP/1.1 200"))) {
    std::abort();
  }
}

}  // namespace

/// The first byte says where the rest goes: to the head reader itself, or through the server.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (const auto request = net::parse_request_head(rest)) check_head(*request);
  } else {
    through_the_server(rest);
  }
  return 0;
}
