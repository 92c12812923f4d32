/*
 * Sends JSON requests to the gateway's media services and turns the usual failures into a
 * MediaError that a user can act on. Posting and getting share one function and differ only in the
 * body handed to it. The remaining helpers prepare a file for such a request, as a data address
 * with a media type, and word the notice shown while a direct route is in use.
 */
#include "web/media/gateway_services.hpp"

#include "base/hash.hpp"
#include "base/text.hpp"
#include "gateway/answers.hpp"
#include "gateway/profiles.hpp"
#include "gateway/routes.hpp"
#include "gateway/sign_in.hpp"
#include "net/http.hpp"

namespace qorvane::web {
namespace {

// Statuses are sorted before the body is judged: a service the gateway lacks, then a refused
// sign-in, then other failures, and last the shape of the answer. Each case gets its own message,
// so a new status check belongs ahead of the general one.
Json send(std::string_view service, std::string_view path, const Json& body, Seconds timeout,
          const std::optional<Event>& cancel) {
  const gateway::BackendProfile profile = gateway::get_backend_profile();
  std::optional<Json> session;
  // A session that cannot be loaded does not end the call. The request goes out with an empty one,
  // and a 401 or 403 then tells the user to sign in.
  best_effort("load the gateway session", [&] { session = gateway::load_session(); });
  net::HttpRequest request = gateway::gateway_request(profile, session.value_or(Json()), path, body);
  request.timeout = timeout;
  request.connect_timeout = 10s;
  request.cancel = cancel;
  net::HttpResponse response;
  try {
    // Only connection errors and timeouts are reworded here; anything else thrown, such as a
    // cancellation, reaches the caller unchanged.
    response = net::fetch(request);
  } catch (const net::ConnectionError& error) {
    throw MediaError(
        fmt::format("{} needs the gateway ({}), which cannot be reached: {}", service, profile.base_url, error.what()));
  } catch (const TimeoutError&) {
    throw MediaError(fmt::format("the gateway's {} did not answer in time", service));
  }
  if (response.status == 404 || response.status == 405 || response.status == 501) {
    throw MediaError(fmt::format("{} needs a gateway with that service; {} has none ({} answered HTTP {})", service,
                                 profile.base_url, path, response.status));
  }
  if (response.status == 401 || response.status == 403) {
    throw MediaError(fmt::format("the gateway refused {} (HTTP {}): sign in with /login", service, response.status));
  }
  const auto answer = Json::try_parse(response.body);
  // Only 200 counts as success; even a 204 ends here. The reason comes from the answer's `error`
  // when the body is JSON, otherwise from a short excerpt put on one line.
  if (response.status != 200) {
    const std::string reason =
        answer ? (*answer)["error"].text() : collapse_spaces(gateway::body_excerpt(response, 200));
    throw MediaError(fmt::format("the gateway's {} failed (HTTP {}): {}", service, response.status, reason));
  }
  if (!answer || !answer->is_object())
    throw MediaError(fmt::format("the gateway's {} answered no JSON object", service));
  return *answer;
}

}  // namespace

Json ask_gateway(std::string_view service, std::string_view path, const Json& body, Seconds timeout,
                 const std::optional<Event>& cancel) {
  return send(service, path, body, timeout, cancel);
}

Json get_from_gateway(std::string_view service, std::string_view path, Seconds timeout,
                      const std::optional<Event>& cancel) {
  return send(service, path, Json(), timeout, cancel);
}

// A route that cannot be resolved reads the same as no direct route: the notice is empty, and the
// result beside it is not disturbed.
std::string direct_route_notice() {
  std::optional<gateway::routes::DirectRoute> selected;
  best_effort("resolve the model route", [&] { selected = gateway::routes::resolve().route; });
  if (!selected) return {};
  const std::string& route = selected->name;
  return fmt::format(
      "(The chat runs on the direct route '{}'; this file went to the gateway's media service, not to "
      "that provider.)",
      route);
}

// Base64 turns every 3 bytes into 4 characters, so a 3 MB file makes a request of about 4 MB.
std::string data_url(const std::string& bytes, std::string_view mime) {
  return fmt::format("data:{};base64,{}", mime, base64_encode(bytes));
}

std::string mime_of(const std::string& path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".png", "image/png"},       {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".webp", "image/webp"},
      {".gif", "image/gif"},       {".bmp", "image/bmp"},  {".tif", "image/tiff"},  {".tiff", "image/tiff"},
      {".pdf", "application/pdf"}, {".mp4", "video/mp4"},  {".wav", "audio/wav"},   {".webm", "video/webm"}};
  const std::string lower = to_lower(path);
  // Only the name decides, never the content: "SCAN.JPG" is lowered and gives image/jpeg. No
  // suffix in the table ends with another, so the order of the rows is free.
  for (const auto& [suffix, mime] : types) {
    if (lower.ends_with(suffix)) return std::string(mime);
  }
  return "application/octet-stream";
}

}  // namespace qorvane::web
