/*
 * Chooses the proxy for a request from two settings and a process-wide set of hosts.
 * `note_unreachable` adds to that set and nothing here removes from it, so a host once noted keeps
 * going through the proxy.
 */
#include "web/transport.hpp"

#include <set>

#include "base/locked.hpp"
#include "foundation/runtime_config.hpp"
#include "net/url.hpp"

namespace qorvane::web {
namespace {

Locked<std::set<std::string>> unreachable_hosts;

std::string host_of(const std::string& url) {
  const auto parsed = net::Url::parse(url);
  return parsed ? parsed->host : std::string();
}

}  // namespace

std::optional<std::string> chosen_proxy(const std::string& url) {
  std::string proxy = foundation::config_text("search_proxy");
  const std::string mode = foundation::config_text("search_proxy_mode");
  if (proxy.empty() || mode == "off") return std::nullopt;
  if (mode == "always" || unreachable_hosts.lock()->contains(host_of(url))) return proxy;
  // Reached in any mode but "off" and "always", for hosts not yet noted.
  return std::string();
}

void note_unreachable(const std::string& url) { unreachable_hosts.lock()->insert(host_of(url)); }

}  // namespace qorvane::web
