#include "web/cookies.hpp"

#include "base/text.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "foundation/runtime_config.hpp"

namespace qorvane::web {
namespace {

std::mutex store_mutex;

Path store_path() { return foundation::active_home() / "cookies.json"; }

Strings setting_words(std::string_view key) { return split_words(replace_all(foundation::config_text(key), ",", " ")); }

/// Only what proves a passed check is kept: the usual clearance cookies and those the user names.
bool is_clearance(std::string_view name) {
  static constexpr std::string_view prefixes[] = {"cf_clearance", "__cf_bm",       "__ddg",   "datadome",
                                                  "_px",          "ak_bmsc",       "bm_sv",   "incap_ses_",
                                                  "visid_incap_", "aws-waf-token", "__cfduid"};
  const std::string lower = to_lower(name);
  if (std::ranges::any_of(prefixes, [&](std::string_view prefix) { return lower.starts_with(prefix); })) return true;
  const Strings extra = setting_words("search_cookie_names");
  return std::ranges::find(extra, std::string(name)) != extra.end();
}

bool domain_kept(std::string_view domain) {
  const Strings domains = setting_words("search_cookie_domains");
  if (domains.empty()) return true;
  return std::ranges::any_of(domains, [&](const std::string& each) {
    const std::string d = to_lower(trim(each, "."));
    return domain == d || std::string(domain).ends_with("." + d);
  });
}

Json load() { return foundation::load_private_json(store_path(), Json::object()); }

void save(const Json& store) { foundation::save_json_atomic(store_path(), store, {.mode = 0600}); }

std::string domain_of(std::string_view host) { return to_lower(trim(host, ".")); }

}  // namespace

bool cookies_enabled() { return foundation::config_flag("search_cookie_enabled"); }

net::Fields cookies_for(std::string_view host) {
  if (!cookies_enabled()) return {};
  std::lock_guard lock(store_mutex);
  const Json store = load();
  net::Fields found;
  std::string domain = domain_of(host);
  while (!domain.empty()) {
    for (const auto& [name, value] : store[domain].members()) found.emplace_back(name, value.str());
    const size_t dot = domain.find('.');
    if (dot == domain.npos) break;
    domain = domain.substr(dot + 1);
    if (domain.find('.') == domain.npos) break;  // never a whole top-level domain
  }
  return found;
}

void remember_cookie(std::string_view domain, std::string_view name, std::string_view value) {
  if (!cookies_enabled() || !is_clearance(name) || !domain_kept(domain_of(domain))) return;
  std::lock_guard lock(store_mutex);
  Json store = load();
  store.slot(domain_of(domain)).set(name, Json(value));
  save(store);
}

void remember_cookies(std::string_view host, const net::Fields& headers) {
  if (!cookies_enabled()) return;
  for (const auto& [header, line] : headers) {
    if (header != "set-cookie") continue;
    const auto [pair, attributes] = split_once(line, ";");
    const auto [name, value] = split_once(pair, "=");
    if (trim(name).empty()) continue;
    std::string domain(host);
    for (const std::string& attribute : split(attributes, ";")) {
      const auto [key, text] = split_once(attribute, "=");
      if (to_lower(trim(key)) != "domain") continue;
      const std::string named = domain_of(trim(text));
      // A site may only set cookies for itself and its parent domains.
      if (domain_of(host) == named || domain_of(host).ends_with("." + named)) domain = named;
    }
    remember_cookie(domain, trim(name), trim(value));
  }
}

std::vector<std::pair<std::string, int>> cookie_summary() {
  std::lock_guard lock(store_mutex);
  std::vector<std::pair<std::string, int>> summary;
  const Json store = load();
  for (const auto& [domain, cookies] : store.members()) summary.emplace_back(domain, int(cookies.size()));
  std::ranges::sort(summary);
  return summary;
}

int clear_cookies(std::string_view domain) {
  std::lock_guard lock(store_mutex);
  Json store = load();
  int removed = 0;
  if (domain.empty()) {
    for (const auto& [name, cookies] : store.members()) removed += int(cookies.size());
    store = Json::object();
  } else {
    removed = int(store.take(domain_of(domain)).size());
  }
  save(store);
  return removed;
}

}  // namespace qorvane::web
