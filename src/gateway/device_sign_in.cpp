/*
 * Signs the user in through a browser that may run on another device. The service first hands out
 * a device id, a secret and a URL; the URL is shown and opened, and the id and secret are then
 * posted again and again until the service reports approval, refuses or the lifetime ends. An
 * approval becomes a session that is saved only after it has been checked against the service.
 * Failures on the way end in an empty optional, mostly with a printed reason, and the caller's
 * cancel event reaches each request and the pause between polls.
 */
#include "base/regex.hpp"
#include "gateway/device.hpp"
#include "gateway/origins.hpp"
#include "gateway/sign_in.hpp"
#include "net/url.hpp"
#include "tui/console.hpp"

namespace qorvane::gateway {
namespace {

using tui::console;

constexpr Seconds start_timeout = 30s;
constexpr Seconds poll_timeout = 10s;

// The id and the secret go back with each poll, and the secret is never printed. The URL and the
// user code are for the user's eyes.
struct DeviceAuthorization {
  std::string id;
  std::string secret;
  std::string url;
  std::string user_code;
  Seconds lifetime;
  Seconds interval;
};

/// Tells the user why the sign-in ends here.
std::nullopt_t give_up(std::string_view reason, std::string_view style = "red") {
  // Returning `nullopt` lets a caller print and leave in one statement, whatever its optional
  // holds.
  console().print_text(reason, style);
  return std::nullopt;
}

net::HttpResponse post(std::string_view step, const Json& body, Seconds timeout, const Event& cancel) {
  return net::fetch({.method = "POST",
                     .url = fmt::format("{}/api/auth/cli-device/{}", ACCOUNTS_BASE, step),
                     .headers = {{"Content-Type", "application/json"}},
                     .body = body.dump(),
                     .timeout = timeout,
                     .cancel = cancel,
                     .client = net::HttpClient::lean});
}

// A null field takes the fallback, and one that gives no number throws, which `start` reports. The
// clamp bounds what the service may ask for: an `expiresIn` of 3600 becomes 900, and an `interval`
// of 0 becomes 1, so polling never runs without a pause.
Seconds seconds_field(const Json& answer, std::string_view key, double fallback, double least, double most) {
  const std::optional<double> value = answer[key].is_null() ? fallback : answer[key].to_double();
  if (!value) throw ValueError(fmt::format("{} is not a number", key));
  return Seconds(std::clamp(*value, least, most));
}

std::optional<DeviceAuthorization> start(const Event& cancel) {
  try {
    const net::HttpResponse response = post("start", Json::object(), start_timeout, cancel);
    if (response.status != 200)
      return give_up(fmt::format("Could not start browser login (HTTP {}).", response.status));
    const Json answer = Json::parse(response.body);
    DeviceAuthorization device{.id = answer["deviceId"].text(),
                               .secret = answer["deviceSecret"].text(),
                               .url = answer["verificationUri"].text(),
                               .user_code = answer["userCode"].text()};
    // The user code may be empty: the sign-in works without it, and the instructions then leave
    // its line out.
    if (device.id.empty() || device.secret.empty() || device.url.empty()) {
      return give_up("Browser login returned an incomplete device authorization.");
    }
    device.lifetime = seconds_field(answer, "expiresIn", 600, 30, 900);
    device.interval = seconds_field(answer, "interval", 2, 1, 10);
    return device;
  } catch (const std::exception& error) {
    std::string reason = fmt::format("Cannot start browser login: {}", error.what());
    if (origins_are_placeholders()) reason += "\nThis build was given no hosted service to sign in to.";
    return give_up(reason);
  }
}

void show_instructions(const DeviceAuthorization& device) {
  // The code is shown only in the form "AB12-CD34"; any other text from the service is left out.
  static const Regex code_form("[A-Z0-9]{4}-[A-Z0-9]{4}");
  // Square brackets are not among the characters kept, so the URL cannot close the link tag early.
  // "%" is kept, or existing escapes would be encoded twice.
  const std::string target = net::percent_encode(device.url, ":/?#@!$&'()*+,;=%");
  Strings lines = {"[bold]Open this URL in any browser to sign in:[/]",
                   fmt::format("[link={}]{}[/link]", target, tui::escape(device.url))};
  if (code_form.full_match(device.user_code)) {
    lines.push_back(tui::markup("Confirm the page shows code [bold]{}[/] before approving.", device.user_code));
  }
  lines.push_back(
      fmt::format("[dim]Waiting for approval (expires in {} minutes)…[/]", static_cast<int>(device.lifetime / 60s)));
  console().print(join(lines, "\n"), {.wrap = false});
}

/// The service's answer once the user has approved.
std::optional<Json> await_approval(const DeviceAuthorization& device, const Event& cancel) {
  const Json body = Json::object({{"deviceId", device.id}, {"deviceSecret", device.secret}});
  // The deadline is looked at only between polls, so an approval that arrives in a poll begun
  // before the end still counts.
  for (const Deadline end(device.lifetime); !end.expired();) {
    // A failed request leaves the status at 0, which matches no case below, so the loop waits and
    // asks again.
    net::HttpResponse response;
    best_effort("poll the device sign-in", [&] { response = post("poll", body, poll_timeout, cancel); });
    // These statuses are final. Others, such as 500, or a 200 that is not yet "approved", lead to
    // another poll.
    if (response.status == 400 || response.status == 401 || response.status == 404) {
      return give_up("Browser login expired or was cancelled.", "yellow");
    }
    auto answer = Json::try_parse(response.body);
    if (response.status == 200 && answer && (*answer)["status"].str() == "approved") return answer;
    // This is both the pause between polls and the check for a cancel, which ends the sign-in
    // without a message.
    if (cancel.wait_for(device.interval)) return std::nullopt;
  }
  return give_up("Browser login timed out.", "yellow");
}

// Only the part before the first ";" is kept: "sid=abc; Path=/" gives the cookie `sid` with the
// value "abc".
std::optional<Json> verified_session(const Json& approval, const Event& cancel) {
  const std::string cookie = split_once(approval["cookie"].text(), ";").first;
  if (!contains(cookie, "=") || !approval["token"].truthy()) {
    return give_up("Browser login returned an incomplete session.");
  }
  const auto [name, value] = split_once(cookie, "=");
  const Json& user = approval["user"];
  Json session = Json::object({{"token", approval["token"]},
                               {"cookies", Json::object({{name, value}})},
                               {"headers", Json::object()},
                               {"userId", user["id"].text()}});
  // The session must work and must belong to the user whom the approval named, or it is dropped
  // unsaved.
  const SessionCheck check = check_session(session, cancel);
  if (check.result != SessionCheck::Result::ok || check.user.id != user["id"].text()) {
    return give_up("The new CLI session could not be verified.");
  }
  session.set("userName", or_default(check.user.name, user["name"].text()));
  session.set("userEmail", or_default(check.user.email, user["email"].text()));
  return session;
}

}  // namespace

std::optional<Json> login_via_browser(const Event& cancel) {
  try {
    const auto device = start(cancel);
    if (!device) return std::nullopt;
    show_instructions(*device);
    // The result is not needed: the URL is already on the screen for the user to open by hand.
    open_external_url(device->url);
    const auto approval = await_approval(*device, cancel);
    auto session = approval ? verified_session(*approval, cancel) : std::nullopt;
    if (!session) return std::nullopt;
    save_session(*session);
    console().print_format("[green]Logged in as {}[/]",
                           (*session)["userEmail"].str_or((*session)["userName"].str_or("Qorvane user")));
    return session;
  } catch (const Interrupted&) {
    return std::nullopt;
  }
}

}  // namespace qorvane::gateway
