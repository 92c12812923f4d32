#pragma once

#include <string>
#include <utility>
#include <vector>

#include "net/http.hpp"

/// The clearance cookies that a passed check leaves, kept per domain in a private file when the user
/// turns that on, and sent back to the same domain by search, fetch and the browser.
namespace qorvane::web {

/// Whether the user keeps them at all (`search_cookie_enabled`).
bool cookies_enabled();
/// The cookies for a host: those of its domain and of every parent domain.
net::Fields cookies_for(std::string_view host);
/// Keeps what the `set-cookie` headers of a response set.
void remember_cookies(std::string_view host, const net::Fields& headers);
void remember_cookie(std::string_view domain, std::string_view name, std::string_view value);
/// (domain, number of cookies), sorted by domain.
std::vector<std::pair<std::string, int>> cookie_summary();
/// Removes the cookies of one domain, or all; returns how many went.
int clear_cookies(std::string_view domain = {});

}  // namespace qorvane::web
