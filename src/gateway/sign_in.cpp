/*
 * Keeps the sign-in record of the selected account: loads, checks, saves and removes it, and runs
 * the sign-in at start-up. `ensure_auth` takes the saved record if there is one and puts it to the
 * official service through `check_session`; without one it turns to the browser sign-in, when
 * interactive. The outcome of the check steers the rest: a refused record is deleted, an
 * unreachable service leaves it in use, and a confirmed one has its user fields refreshed in the
 * returned copy.
 */
#include "gateway/sign_in.hpp"

#include <csignal>

#include "base/signals.hpp"
#include "foundation/accounts.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "gateway/origins.hpp"
#include "tui/console.hpp"
#include "tui/live.hpp"

namespace qorvane::gateway {
namespace {

using Result = SessionCheck::Result;
using tui::console;

/// In order of preference.
constexpr const char* SESSION_COOKIE_NAMES[] = {"__Secure-qorvane-v2.session_token", "qorvane-v2.session_token",
                                                "__Secure-better-auth.session_token", "better-auth.session_token"};
constexpr Seconds check_timeout = 5s;

Path session_file() { return foundation::account_path(foundation::AccountPath::session_file); }

// With no account selected every record passes. Once one is selected, an empty `user_id` counts as
// another account too.
bool is_another_account(const std::string& user_id) {
  const std::string selected = foundation::account_user_id();
  return !selected.empty() && user_id != selected;
}

std::optional<Json> check_saved(Json session) {
  // The lambda ends the life of `status` before any of the messages below is printed.
  const SessionCheck check = [&] {
    const tui::Status status("Checking sign-in…");
    return check_session(session);
  }();
  if (check.result == Result::unreachable) {
    console().print_format("[yellow]Could not reach {} to check your sign-in; continuing with the saved one.[/]",
                           QORVANE_BASE);
    // An outage must not sign the user out, so the record goes back as it was saved.
    return session;
  }
  if (check.result == Result::invalid) {
    console().print("[yellow]Session expired. Use /login to re-authenticate.[/]");
    clear_session();
    return std::nullopt;
  }
  // `load_session` compared the id written in the record; this compares the id the service gives
  // for it. The file stays, unlike that of an expired session.
  if (is_another_account(check.user.id)) {
    console().print("[red]Saved credentials identify another account. Use /login.[/]");
    return std::nullopt;
  }
  session.set("userId", check.user.id).set("userName", check.user.name).set("userEmail", check.user.email);
  return session;
}

std::optional<Json> sign_in_afresh() {
  const Event cancel;
  // The handler sets a copy of `cancel`, so this relies on copies of an `Event` sharing one state.
  const ScopeExit ctrl_c = on_signal(SIGINT, [cancel] { cancel.set(); });
  if (auto session = login_via_browser(cancel)) return session;
  // A cancelled login returns nothing and prints nothing, so the event is what tells it from a
  // failed one.
  if (cancel.is_set()) {
    console().print("[dim]Login cancelled.[/]");
  } else {
    console().print("[yellow]Remote login failed. Run /login to retry.[/]");
    console().print("[yellow]Authentication unavailable. Continuing without login; run /login to retry.[/]");
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> load_session() {
  Json session = foundation::load_private_json(session_file());
  if (!session.is_object() || is_another_account(session["userId"].text())) return std::nullopt;
  return session;
}

void save_session(const Json& session) {
  if (!session["userId"].truthy()) throw foundation::accounts::AccountError("Cannot persist an unverified account");
  foundation::accounts::remember(foundation::root_home(), session);
}

void clear_session() { remove_file(session_file()); }

net::Fields session_cookie(const Json& session) {
  // The first name with a value wins: a record with both unprefixed cookies sends
  // `qorvane-v2.session_token` alone.
  for (const char* name : SESSION_COOKIE_NAMES) {
    if (const Json& value = session["cookies"][name]; value.truthy()) return {{name, value.text()}};
  }
  return {};
}

SessionCheck check_session(const Json& session, const std::optional<Event>& cancel) {
  net::HttpRequest request{.url = fmt::format("{}/api/auth/get-session", QORVANE_BASE),
                           .cookies = session_cookie(session),
                           .timeout = check_timeout,
                           .cancel = cancel,
                           .client = net::HttpClient::lean};
  // The stored headers are the fallback for a record without a cookie. They are of use only with
  // an `Authorization` among them; otherwise the answer is `invalid` without a request.
  if (request.cookies.empty()) {
    if (!session["headers"]["Authorization"].truthy()) return {Result::invalid};
    for (const auto& [name, value] : session["headers"].members()) request.headers.emplace_back(name, value.text());
  }
  net::HttpResponse response;
  best_effort("check the sign-in", [&] { response = net::fetch(request); });
  if (response.status == 401) return {Result::invalid};
  const auto body = Json::try_parse(response.body);
  // A 500, or a 200 whose body is not JSON, says nothing about the session. A 200 with JSON but no
  // user id is a clear no.
  if (response.status != 200 || !body) return {Result::unreachable};
  const Json& user = (*body)["user"];
  if (!user["id"].truthy()) return {Result::invalid};
  return {Result::ok, {.id = user["id"].text(), .name = user["name"].text(), .email = user["email"].text()}};
}

std::optional<SignedInUser> verify_session(const Json& session) {
  SessionCheck check = check_session(session);
  if (check.result != Result::ok) return std::nullopt;
  return std::move(check.user);
}

std::optional<Json> ensure_auth(bool interactive) {
  // A saved record settles the matter: if the check rejects it, the result is none, and no fresh
  // sign-in follows even when interactive.
  if (auto saved = load_session()) return check_saved(std::move(*saved));
  return interactive ? sign_in_afresh() : std::nullopt;
}

}  // namespace qorvane::gateway
