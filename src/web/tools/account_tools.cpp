// The tools of saved logins and the password vault: what the model may know of them, and no more.

#include "base/text.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "runtime/tool_registry.hpp"
#include "terminal/tools/common.hpp"
#include "web/address_rule.hpp"
#include "web/fetch.hpp"
#include "web/identities.hpp"
#include "web/tools/families.hpp"
#include "web/vault/vault.hpp"

namespace qorvane::web {
namespace {

using runtime::text_arg;
using runtime::tool_error;
using runtime::tool_ok;
using runtime::ToolCtx;
using runtime::ToolResult;

bool looks_like_sign_in(std::string_view url) {
  const std::string lower = to_lower(url);
  return contains(lower, "login") || contains(lower, "signin") || contains(lower, "sign-in") ||
         contains(lower, "sign_in") || contains(lower, "/auth");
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
  if (const std::string refused = check_url(probe, local_access_allowed()); !refused.empty())
    return tool_error(refused);
  net::HttpRequest request{.url = probe, .cookies = identity_cookies(*identity, url->host), .timeout = 15s};
  request.cancel = terminal::abort_event_of(ctx);
  request.address_allowed = [](const sockaddr& address) { return address_allowed(address, local_access_allowed()); };
  int status = 0;
  std::string location;
  try {
    const net::HttpResponse response = net::fetch(request);
    status = response.status;
    location = response.header("location");
  } catch (const Error& error) {
    return tool_error(fmt::format("the check of '{}' could not reach {}: {}", name, probe, error.what()));
  }
  const bool redirected_to_sign_in = status >= 300 && status < 400 && looks_like_sign_in(location);
  const bool signed_in = status >= 200 && status < 300 && !identity->cookies.empty();
  std::string verdict =
      signed_in ? fmt::format("The login '{}' is still signed in ({} answered {}).", name, probe, status)
                : fmt::format(
                      "The login '{}' is not signed in ({} answered {}{}). Ask the user to "
                      "capture it again with /identity capture {}.",
                      name, probe, status, redirected_to_sign_in ? ", sending to a sign-in page" : "", name);
  return tool_ok(verdict, {{"signed_in", signed_in}, {"status", status}, {"checked", probe}});
}

ToolResult password_list(const Json&, ToolCtx&) {
  std::optional<std::vector<VaultEntry>> entries;
  try {
    entries = read_vault_entries();
  } catch (const VaultError& error) {
    return tool_error(error.what(), {{"status", "unavailable"}});
  }
  if (!entries) {
    return tool_ok("There is no password vault. The user creates one with /password.",
                   {{"status", "no_vault"}, {"entries", Json::array()}});
  }
  Json list = Json::array();
  Strings lines;
  for (const VaultEntry& entry : *entries) {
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
