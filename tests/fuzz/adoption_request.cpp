#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "driver/loopback.hpp"
#include "fleet/link/transport.hpp"
#include "net/request_head.hpp"

using namespace qorvane;
using fleet::link::LocalTransport;

namespace {

std::atomic<int> served = 0;

/// Two endpoints of one home: the target, whose handler counts what it serves, and a source whose secret
/// signs the inputs that are meant to get past the signature.
struct Endpoints {
  Path home;
  std::unique_ptr<LocalTransport> target;
  std::unique_ptr<LocalTransport> source;
  std::string bearer;
  std::string source_secret;
};

const Endpoints& endpoints() {
  static const Endpoints made = [] {
    char folder[] = "/tmp/fuzz-adoption-XXXXXX";
    if (!::mkdtemp(folder)) std::abort();
    Endpoints endpoints{.home = folder};
    const auto handler = [](const std::string&, const std::string&, const std::string& op, const Json& payload) {
      ++served;
      return Json::object({{"ok", true}, {"result", Json::object({{"op", op}, {"payload", payload}})}});
    };
    endpoints.target = std::make_unique<LocalTransport>(endpoints.home, "target", "", handler);
    endpoints.source = std::make_unique<LocalTransport>(endpoints.home, "source", "", handler);
    endpoints.target->start();
    endpoints.source->start();
    const auto record = [&](const LocalTransport& transport) { return transport.record(transport.ref()); };
    endpoints.bearer = "Bearer " + record(*endpoints.target).secret;
    endpoints.source_secret = record(*endpoints.source).secret;
    return endpoints;
  }();
  return made;
}

/// The target's port. Both records are published again now and then, as the adoption service does, so
/// that neither goes stale during a long run.
uint16_t target_port() {
  static double published = unix_time();
  const Endpoints& both = endpoints();
  if (unix_time() - published > 5) {
    both.target->publish();
    both.source->publish();
    published = unix_time();
  }
  static const auto port = static_cast<uint16_t>(both.target->record(both.target->ref()).port);
  return port;
}

std::string exchange(std::string_view request) {
  const uint16_t port = target_port();  // the endpoints' own threads start before the count
  const size_t threads = fuzz::thread_count();
  const int fd = fuzz::connect_loopback(port);
  fuzz::send_all(fd, request);
  ::shutdown(fd, SHUT_WR);
  std::string answer = fuzz::receive(fd);
  fuzz::close_abruptly(fd);
  fuzz::wait_for_threads(threads);
  return answer;
}

bool is_refusal(std::string_view answer) {
  const size_t body = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 200") || body == std::string_view::npos) return false;
  const auto reply = Json::try_parse(answer.substr(body + 4));
  return reply && reply->is_object() && (*reply)["ok"] == Json(false) && (*reply)["error"].is_string();
}

/// Without the target's secret and the source's signature nothing is served, and every request whose
/// head can be read gets the endpoint's refusal.
void unsigned_request(std::string_view request, bool with_bearer) {
  const std::string sent =
      with_bearer ? fmt::format("POST /term HTTP/1.1\r\nAuthorization: {}\r\n{}", endpoints().bearer, request)
                  : std::string(request);
  const int before = served;
  const std::string answer = exchange(sent);
  if (served != before) std::abort();
  const size_t end = sent.find("\r\n\r\n");
  const bool readable =
      end != std::string::npos && end + 4 <= 16'384 && net::parse_request_head(sent.substr(0, end + 4));
  if (readable && !is_refusal(answer.substr(answer.starts_with("HTTP/1.1 100") ? answer.find("\r\n\r\n") + 4 : 0)))
    std::abort();
}

/// An envelope signed by the source, "@AT@" standing for the time now and "@SOURCE@" for the source's
/// reference: the endpoint answers it, or closes when its reply would be too large to send.
void signed_request(std::string_view envelope) {
  std::string body = replace_all(std::string(envelope), "@AT@", fmt::format("{:.3f}", unix_time()));
  body = replace_all(body, "@SOURCE@", endpoints().source->ref());
  const std::string request =
      fmt::format("POST /term HTTP/1.1\r\nAuthorization: {}\r\nX-Term-Signature: {}\r\nContent-Length: {}\r\n\r\n{}",
                  endpoints().bearer, fleet::link::sign(endpoints().source_secret, body), body.size(), body);
  const int before = served;
  const std::string answer = exchange(request);
  if (served == before && !body.empty() && body.size() <= fleet::link::max_bytes && !is_refusal(answer)) std::abort();
  if (served != before && !answer.empty() && !answer.starts_with("HTTP/1.1 200")) std::abort();
}

}  // namespace

/// The first byte says what the rest is: a raw request, the rest of a request that has the target's bearer,
/// or an envelope that the source signs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      unsigned_request(rest, false);
      break;
    case 1:
      unsigned_request(rest, true);
      break;
    default:
      signed_request(rest);
  }
  return 0;
}
