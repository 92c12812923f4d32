#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

/// Saved logins: the cookies of a signed-in browser, kept privately, that the web tools may send
/// inside the login's own domains only.
namespace qorvane::web {

struct Identity {
  std::string name;
  std::vector<std::string> domains;
  Json cookies = Json::array();  ///< {name, value, domain}
  double captured_at = 0;
  std::string check_url;  ///< a page that only a signed-in visitor sees
};

/// Letters, digits, ".", "_" and "-", at most 64, not starting with a dot.
bool valid_identity_name(std::string_view name);

/// Names of the saved logins, sorted.
std::vector<std::string> identity_names();
std::optional<Identity> find_identity(std::string_view name);
void save_identity(const Identity& identity);
bool delete_identity(std::string_view name);

/// Whether the host lies inside one of the domains.
bool host_in_domains(std::string_view host, const std::vector<std::string>& domains);
/// The identity's cookies for an address inside its domains; none elsewhere, and those marked secure only over
/// https (or to this machine).
net::Fields identity_cookies(const Identity& identity, const net::Url& url);

}  // namespace qorvane::web
