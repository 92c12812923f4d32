/*
 * Keeps each saved login as one JSON file under the active home and picks the cookies that may go
 * to a given address. The login's name is also its file name, so the name check comes before a
 * path is built from it. Cookie selection tests the host twice: against the login's domains, then
 * against the cookie's own.
 */
#include "web/identities.hpp"

#include <cctype>

#include "base/text.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"

namespace qorvane::web {
namespace {

Path store_dir() { return foundation::active_home() / "identities"; }

}  // namespace

// With no slash and no leading dot, a name cannot be ".." or point into another directory. The
// cast matters because isalnum is undefined for negative char values.
bool valid_identity_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && name.front() != '.' && std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

namespace {

// The added dot makes the match end at a label: "app.example.com" lies inside "example.com",
// "badexample.com" does not. Outer dots are trimmed, so a cookie domain written ".example.com"
// works too, and an empty domain holds no host.
bool is_inside(std::string_view host, std::string_view domain) {
  const std::string h = to_lower(trim(host, "."));
  const std::string d = to_lower(trim(domain, "."));
  return !d.empty() && (h == d || h.ends_with("." + d));
}

}  // namespace

std::vector<std::string> identity_names() {
  std::vector<std::string> names;
  for (const Path& entry : list_dir(store_dir())) {
    // Files whose stem find_identity would turn down are left out, so listed names can be looked
    // up.
    if (entry.extension() == ".json" && valid_identity_name(entry.stem().string())) names.push_back(entry.stem());
  }
  std::ranges::sort(names);
  return names;
}

std::optional<Identity> find_identity(std::string_view name) {
  if (!valid_identity_name(name)) return std::nullopt;
  const Json stored = foundation::load_private_json(store_dir() / (std::string(name) + ".json"));
  // A stored value that is not an object counts as no login rather than as an error.
  if (!stored.is_object()) return std::nullopt;
  return Identity{.name = std::string(name),
                  .domains = stored["domains"].strings(),
                  .cookies = stored["cookies"].is_array() ? stored["cookies"] : Json::array(),
                  .captured_at = stored["captured_at"].as_double(),
                  .check_url = stored["check_url"].str()};
}

void save_identity(const Identity& identity) {
  if (!valid_identity_name(identity.name)) throw ValueError("a login's name is letters, digits, '.', '_' and '-'");
  const Json stored = Json::object({{"domains", Json(identity.domains)},
                                    {"cookies", identity.cookies},
                                    {"captured_at", identity.captured_at},
                                    {"check_url", identity.check_url}});
  // Mode 0600 lets only the owner read the cookies. Saving under an existing name replaces that
  // login.
  foundation::save_json_atomic(store_dir() / (identity.name + ".json"), stored, {.mode = 0600});
}

bool delete_identity(std::string_view name) {
  return valid_identity_name(name) && remove_file(store_dir() / (std::string(name) + ".json"));
}

bool host_in_domains(std::string_view host, const std::vector<std::string>& domains) {
  return std::ranges::any_of(domains, [&](const std::string& domain) { return is_inside(host, domain); });
}

net::Fields identity_cookies(const Identity& identity, const net::Url& url) {
  net::Fields found;
  if (!host_in_domains(url.host, identity.domains)) return found;
  // As a browser does: a cookie the site marked secure never travels in the clear.
  const bool secure_transport = url.scheme == "https" || url.is_loopback();
  for (const Json& cookie : identity.cookies.items()) {
    // A cookie stored without a domain takes the requested host as its own and so passes the match
    // below.
    const std::string domain = cookie["domain"].str_or(url.host);
    if (cookie["secure"].as_bool() && !secure_transport) continue;
    if (is_inside(url.host, domain)) found.emplace_back(cookie["name"].str(), cookie["value"].str());
  }
  return found;
}

}  // namespace qorvane::web
