// The tools of saved logins and the password vault: what the model may know of them, and no more.

#include "base/text.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "runtime/tool_registry.hpp"
#include "terminal/tools/common.hpp"
#include "web/address_rule.hpp"
#include "web/fetch.hpp"
#include "web/html_query.hpp"
#include "web/identities.hpp"
#include "web/tools/families.hpp"
#include "web/untrusted.hpp"
#include "web/vault/vault.hpp"

namespace qorvane::web {
namespace {

using runtime::text_arg;
using runtime::tool_error;
using runtime::tool_ok;
using runtime::ToolCtx;
using runtime::ToolResult;

// Hops are counted from 0, so the probe sends at most eleven requests: the first page and ten
// redirects. A further redirect is not followed but reported in `left_for`.
constexpr int max_probe_redirects = 10;

// Matches anywhere in the address, whatever the case. It only words the explanation in
// `identity_check`; the verdict does not depend on it.
bool looks_like_sign_in(std::string_view url) {
  const std::string lower = to_lower(url);
  return contains(lower, "login") || contains(lower, "signin") || contains(lower, "sign-in") ||
         contains(lower, "sign_in") || contains(lower, "/auth");
}

/// Whether the page asks for a password: what a sign-in form does, and a signed-in page does not.
bool asks_for_password(const std::string& body) {
  // The body is parsed rather than searched as text, so a page that merely mentions passwords does
  // not count.
  const HtmlDocument document(body);
  return find_one(document.root(), [](const GumboElement& element) {
           if (element.tag != GUMBO_TAG_INPUT) return false;
           const GumboAttribute* type = gumbo_get_attribute(&element.attributes, "type");
           // An input without a `type` attribute gives null here and is passed over. Trimming and
           // lowering make ` Password ` count as well.
           return type && to_lower(trim(type->value)) == "password";
         }) != nullptr;
}

/// Where the probe of a saved login ended.
struct Probe {
  int status = 0;
  std::string url;
  std::string left_for;  ///< a redirect out of the login's domains, which was not followed
  // Stays false for a status of 300 or more, whose body is not parsed.
  bool password_form = false;
};

/// Follows the redirects by hand, only inside the login's domains, so its cookies go nowhere else.
Probe probe_login(const Identity& identity, std::string url, const ToolCtx& ctx) {
  // Read once, so that every hop and both address checks below go by the same rule.
  const bool local = local_access_allowed();
  for (int hop = 0;; ++hop) {
    // Runs again for each hop, because a redirect may name an address that the first check did not
    // see.
    if (const std::string refused = check_url(url, local); !refused.empty()) throw ValueError(refused);
    const auto parsed = net::Url::parse(url);
    // Cookies are picked anew for each address, so a hop to another host of the login gets those
    // that belong to it. `*parsed` relies on the caller, and on the test of `target` below, having
    // parsed the address already.
    net::HttpRequest request{.url = url, .cookies = identity_cookies(identity, *parsed), .timeout = 15s};
    request.cancel = terminal::abort_event_of(ctx);
    request.address_allowed = [local](const sockaddr& address) { return address_allowed(address, local); };
    const net::HttpResponse response = net::fetch(request);
    // A 3xx answer without a Location header leads nowhere, so it counts as the end of the probe.
    const std::string location = response.header("location");
    if (response.status < 300 || response.status >= 400 || location.empty()) {
      return {.status = response.status,
              .url = url,
              .password_form = response.status < 300 && asks_for_password(response.body)};
    }
    const std::string next = resolve_url(url, location);
    const auto target = net::Url::parse(next);
    if (!target || !target->is_http() || !host_in_domains(target->host, identity.domains) ||
        hop == max_probe_redirects) {
      // `url` is the last page asked and `status` is that of the redirect, so the caller sees a
      // 3xx and does not take the login for signed in.
      return {.status = response.status, .url = url, .left_for = next};
    }
    url = next;
  }
}

ToolResult identity_check(const Json& args, ToolCtx& ctx) {
  const std::string name = text_arg(args, "name");
  if (name.empty()) return runtime::missing_argument("name");
  const auto identity = find_identity(name);
  if (!identity) return tool_error(fmt::format("no saved login is named '{}' (see identity.list)", name));
  const std::string probe = identity->check_url.empty() && !identity->domains.empty()
                                ? "https://" + identity->domains.front() + "/"
                                : identity->check_url;
  const auto url = net::Url::parse(probe);
  if (!url) return tool_error(fmt::format("the login '{}' names no page to check", name));
  // The first request already carries the login's cookies, so its host must pass the test that
  // `probe_login` applies to redirects.
  if (!host_in_domains(url->host, identity->domains)) {
    return tool_error(
        fmt::format("the login '{}' covers only {}, not its page {}", name, join(identity->domains, ", "), probe));
  }
  Probe ended;
  try {
    ended = probe_login(*identity, probe, ctx);
  } catch (const ValueError& error) {
    // A refusal by the address check already explains itself, so it is passed on without the
    // wording for an unreachable page.
    return tool_error(error.what());
  } catch (const Error& error) {
    return tool_error(fmt::format("the check of '{}' could not reach {}: {}", name, probe, error.what()));
  }
  // The cookies are part of the test because a public page answers 200 without a password form to
  // anyone.
  const bool signed_in =
      ended.status >= 200 && ended.status < 300 && !ended.password_form && !identity->cookies.empty();
  std::string why = fmt::format("{} answered {}", ended.url, ended.status);
  if (!ended.left_for.empty()) {
    why += fmt::format(", sending to {}{}", shown_url(ended.left_for),
                       looks_like_sign_in(ended.left_for) ? ", a sign-in page" : "");
  } else if (ended.password_form) {
    why += " with a sign-in form";
  } else if (ended.status >= 300 && ended.status < 400 && looks_like_sign_in(ended.url)) {
    why += ", a sign-in page";
  }
  std::string verdict = signed_in ? fmt::format("The login '{}' is still signed in ({}).", name, why)
                                  : fmt::format(
                                        "The login '{}' is not signed in ({}). Ask the user to capture it again with "
                                        "/identity capture {}.",
                                        name, why, name);
  // A login that has lapsed is still a successful check: callers must read `signed_in`, not `ok`.
  return tool_ok(verdict,
                 {{"signed_in", signed_in}, {"status", ended.status}, {"checked", probe}, {"final_url", ended.url}});
}

ToolResult password_list(const Json&, ToolCtx&) {
  std::optional<std::vector<VaultEntry>> entries;
  try {
    entries = read_vault_entries();
  } catch (const VaultError& error) {
    return tool_error(error.what(), {{"status", "unavailable"}});
  }
  // No value means that there is no vault, while an empty list means a vault without entries. The
  // two get different texts and statuses.
  if (!entries) {
    return tool_ok("There is no password vault. The user creates one with /password.",
                   {{"status", "no_vault"}, {"entries", Json::array()}});
  }
  Json list = Json::array();
  Strings lines;
  for (const VaultEntry& entry : *entries) {
    // These four fields are all that the model gets of an entry; a field added here becomes
    // visible to it.
    list.push_back(Json::object({{"id", entry.id},
                                 {"kind", entry.kind},
                                 {"description", entry.description},
                                 {"origins", Json(entry.origins)}}));
    lines.push_back(fmt::format("{} ({}): {}{}", entry.id, entry.kind, entry.description,
                                entry.origins.empty() ? "" : " — " + join(entry.origins, ", ")));
  }
  return tool_ok(lines.empty() ? "The password vault is empty." : join(lines, "\n"),
                 {{"status", "ok"}, {"entries", list}});
}

ToolResult password_fill(const Json&, ToolCtx&) {
  // No trusted credential broker exists here, so this fails closed and never falls back to the
  // ordinary browser, where the page could read what was typed.
  return tool_error(
      "No trusted credential broker is available, so vault credentials cannot be filled. Ask the user to "
      "sign in themselves.",
      {{"status", "broker_unavailable"}});
}

}  // namespace

void register_account_tools() {
  runtime::bind_tools("web", {{"identity.check", identity_check}});
  runtime::bind_tools("password", {{"password.list", password_list}, {"password.fill", password_fill}});
}

}  // namespace qorvane::web
