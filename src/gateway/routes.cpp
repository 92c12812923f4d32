/*
 * Keeps the list of direct model routes and their keys in two private files, and works out which
 * route is in use. Entries are validated and normalised on saving, and turned into DirectRoute
 * values on each read. Readers share cached snapshots without a lock, while every edit holds
 * `edit_mutex` from its read to its write so that two edits in this process do not overwrite each
 * other. resolve() ties it together: the selected name leads to a route, which is handed out only
 * if it has a key and a model and policy does not refuse it.
 */
#include "gateway/routes.hpp"

#include <mutex>

#include "base/data.hpp"
#include "base/env.hpp"
#include "base/lists.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "foundation/file_cache.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "foundation/preferences.hpp"
#include "net/url.hpp"
#include "safety/policy_config.hpp"

namespace qorvane::gateway::routes {
namespace {

using foundation::AccountPath;

constexpr std::string_view preference_key = "model_route";
constexpr std::string_view env_prefix = "env:";
constexpr AccountPath route_list = AccountPath::model_providers_file;
constexpr AccountPath key_file = AccountPath::model_keys_file;

/// Held while a file is read, changed and written back.
std::mutex edit_mutex;

std::shared_ptr<const Json> read(AccountPath file) {
  static foundation::FileCache<Json> cache;
  return cache.get(foundation::account_path(file),
                   [](const Path& path) { return foundation::load_private_json(path); });
}

void write(AccountPath file, const Json& content) {
  // Mode 0600 lets only the owner read or write the file, which matters most for the keys.
  foundation::save_json_atomic(foundation::account_path(file), content, {.mode = 0600});
}

// Returns a copy, so callers may edit it without changing the cached snapshot that others are
// reading.
Json read_entries() { return (*read(route_list))["providers"]; }

void write_entries(Json entries) {
  write(route_list, Json::object({{"version", 1}, {"providers", std::move(entries)}}));
}

// None when the address does not normalise. An absent entry has no address to normalise, which is
// how get_route answers for an unknown name.
std::optional<DirectRoute> route_from(std::string_view name, const Json& entry) {
  DirectRoute route{.name = std::string(name),
                    .preset = entry["preset"].str_or("custom"),
                    .model = entry["model"].text(),
                    .auth = entry["auth"].str_or("stored")};
  if (!best_effort("read a route's address", [&] { route.base_url = normalize_url(entry["baseUrl"].str()); }))
    return std::nullopt;
  // The window belongs to the route's current model only. A missing or negative one becomes 0, for
  // unknown.
  route.context_window = std::max<int64_t>(0, entry["windows"][route.model].to_int().value_or(0));
  route.reasoning_unsupported = has_item(entry["noReasoning"].strings(), route.model);
  return route;
}

std::string origin_of(const std::string& url) { return to_lower(net::Url::parse(url).value_or(net::Url{}).origin()); }

/// The entry that `settings` describe. Throws ValueError.
Json entry_for(const RouteSettings& settings) {
  static const Regex variable_name("[A-Za-z_][A-Za-z0-9_]*");
  if (const std::string problem = validate_name(settings.name); !problem.empty()) throw ValueError(problem);
  const Preset* preset = find_preset(settings.preset);
  if (!preset) throw ValueError("unknown preset: " + settings.preset);
  const std::string url = normalize_url(or_default(settings.base_url, preset->base_url));
  if (!settings.key_env.empty() && !variable_name.full_match(settings.key_env)) {
    throw ValueError("key variable must be a plain environment variable name");
  }
  // A window of 0 is left out rather than stored, since a missing one already reads back as
  // unknown.
  Json windows = Json::object();
  for (const auto& [model, window] : settings.windows) {
    if (window > 0) windows.set(model, window);
  }
  // The entry has no `noReasoning` list, so saving a route again clears the marks that
  // mark_reasoning_unsupported made.
  return Json::object({{"preset", settings.preset},
                       {"baseUrl", url},
                       {"model", settings.model},
                       {"auth", settings.key_env.empty() ? "stored" : std::string(env_prefix) + settings.key_env},
                       {"windows", std::move(windows)}});
}

bool host_matches(const std::string& host, std::string_view written) {
  const std::string pattern = to_lower(trim(written));
  // Dropping only the star keeps the dot: "*.example.com" matches "api.example.com", but neither
  // "example.com" nor "badexample.com".
  return pattern.starts_with("*.") ? host.ends_with(pattern.substr(1)) : host == pattern;
}

/// Why a configured route cannot be called, or "".
std::string obstacle(const DirectRoute& route) {
  // Only the first obstacle is told, so a route without a key and a model asks for the key first.
  if (api_key(route).empty()) return fmt::format("has no API key ({})", key_preview(route));
  if (route.model.empty()) return fmt::format("has no model (/model route {} <model>)", route.name);
  const std::string refusal = policy_refusal(route);
  return refusal.empty() ? "" : "is blocked: " + refusal;
}

}  // namespace

const std::vector<Preset>& presets() {
  // Loaded once and never changed, so the pointers from find_preset and the references from spec()
  // stay valid.
  static const std::vector<Preset> all = [] {
    std::vector<Preset> list;
    for (const auto& [key, row] : data_json("gateway/presets.json").members()) {
      list.push_back({key, row["label"].str(), row["base_url"].str(), row["max_tokens_param"].str(),
                      row["stream_usage"].as_bool()});
    }
    return list;
  }();
  return all;
}

const Preset* find_preset(std::string_view key) { return find_by(presets(), &Preset::key, key); }

std::string DirectRoute::host() const { return net::Url::parse(base_url).value_or(net::Url{}).host; }

const Preset& DirectRoute::spec() const {
  const Preset* own = find_preset(preset);
  // An unknown preset falls back to "custom", so the preset data must hold a row with that key.
  return own ? *own : *find_preset("custom");
}

std::vector<DirectRoute> list_routes() {
  // Holding the snapshot keeps the entries alive through the loop, even if the file is rewritten
  // meanwhile.
  const auto file = read(route_list);
  std::vector<DirectRoute> routes;
  for (const auto& [name, entry] : (*file)["providers"].members()) {
    if (auto route = route_from(name, entry)) routes.push_back(std::move(*route));
  }
  std::ranges::sort(routes, {}, &DirectRoute::name);
  return routes;
}

std::optional<DirectRoute> get_route(std::string_view name) {
  return route_from(name, (*read(route_list))["providers"][name]);
}

std::string api_key(const DirectRoute& route) {
  // A variable's value is looked up at each call and is not copied into the key file. An `auth`
  // that is neither this form nor "stored" yields no key.
  if (route.auth.starts_with(env_prefix)) return trim(env::get(remove_prefix(route.auth, env_prefix)));
  return route.auth == "stored" ? trim((*read(key_file))[route.name].text()) : "";
}

std::string key_preview(const DirectRoute& route) {
  if (route.auth.starts_with(env_prefix)) return "$" + remove_prefix(route.auth, env_prefix);
  const std::string key = api_key(route);
  // Seven characters are shown, so the key must have at least eleven: "abcdefghijklm" becomes
  // "abc…jklm", while one of ten would leave just three hidden and reads "set".
  if (char_count(key) > 10) return first_chars(key, 3) + "…" + last_chars(key, 4);
  return key.empty() ? "missing" : "set";
}

std::string validate_name(std::string_view name) {
  static const Regex form("[A-Za-z0-9][A-Za-z0-9._-]{0,63}");
  if (!form.full_match(name)) return "name must be 1-64 chars of letters, digits, . _ -";
  // Compared in lower case, so "List" is reserved as well as "list".
  if (is_one_of(to_lower(name), {DEFAULT_ROUTE, "add", "remove", "list", "status", "models", "help"})) {
    return fmt::format("'{}' is reserved", name);
  }
  return {};
}

std::string normalize_url(std::string_view value) {
  const auto url = net::Url::parse(trim_right(trim(value), "/"));
  if (!url || !url->is_http()) throw ValueError("provider URL must be an absolute http(s) URL");
  if (url->has_credentials || !url->query.empty() || !url->fragment.empty()) {
    throw ValueError("provider URL must not contain credentials, query or fragment");
  }
  // Plain http would carry the key unencrypted, so it is accepted only when it does not leave the
  // machine.
  if (url->scheme == "http" && !url->is_loopback()) {
    throw ValueError("provider URL must be https (http only for localhost)");
  }
  return url->origin() + trim_right(url->path, "/");
}

DirectRoute save_route(const RouteSettings& settings) {
  const Json entry = entry_for(settings);
  // Can be dereferenced because entry_for has already normalised the address, or thrown.
  const DirectRoute route = *route_from(settings.name, entry);

  const std::lock_guard lock(edit_mutex);
  const auto earlier = get_route(route.name);
  // Compares origins, not whole addresses: with no new key given, a change of path or model keeps
  // the stored key, while a new host, port or scheme drops it.
  const bool same_origin = earlier && origin_of(earlier->base_url) == origin_of(route.base_url);
  Json keys = Json::object().merge(*read(key_file));
  if (settings.key_env.empty() && !settings.key.empty()) {
    keys.set(route.name, settings.key);
  } else if (!settings.key_env.empty() || !same_origin) {
    keys.erase(route.name);  // a key goes only to the provider that it was given for
  }
  // Written before the route list, so a new origin is not on file while the old provider's key
  // still is.
  write(key_file, keys);
  write_entries(read_entries().set(route.name, entry));
  return route;
}

void set_route_model(const std::string& name, const std::string& model, int64_t window) {
  const std::lock_guard lock(edit_mutex);
  Json entries = read_entries();
  if (!entries[name].is_object()) throw ValueError("unknown model route: " + name);
  Json& entry = entries.slot(name);
  if (!model.empty()) entry.set("model", model);
  // Read after the change above, so the window goes to the new model, or to the current one when
  // `model` is empty. A window of 0 leaves the stored value as it is.
  const std::string current = entry["model"].text();
  if (window > 0) entry.slot("windows").set(current, window);
  write_entries(std::move(entries));
}

void mark_reasoning_unsupported(const std::string& name, const std::string& model) {
  const std::lock_guard lock(edit_mutex);
  Json entries = read_entries();
  // An unknown route is ignored here, where set_route_model throws, and a model already marked
  // causes no write.
  if (!entries[name].is_object() || has_item(entries[name]["noReasoning"].strings(), model)) return;
  entries.slot(name).slot("noReasoning").push_back(model);
  write_entries(std::move(entries));
}

bool remove_route(const std::string& name) {
  const std::lock_guard lock(edit_mutex);
  Json entries = read_entries();
  if (!entries.erase(name)) return false;
  write_entries(std::move(entries));
  if (Json keys = *read(key_file); keys.erase(name)) write(key_file, keys);
  // Otherwise the saved preference would go on naming a route that no longer exists. An
  // environment override is not touched.
  if (foundation::preferences::get(preference_key).str() == name) select(DEFAULT_ROUTE);
  return true;
}

std::string policy_refusal(const DirectRoute& route, const std::optional<Json>& config) {
  Json policy = config.value_or(Json());
  if (!config) best_effort("read the policy", [&] { policy = safety::get_config()->values; });
  const std::string source = policy["_org_policy"].truthy() ? "organisation policy" : "policy";
  if (to_lower(policy["directModel"].text()) == "deny") {
    return source + " forbids direct model routes (directModel: deny)";
  }
  const std::string host = route.host();
  const Json& patterns = policy["directModelHosts"];
  const auto allows = [&](const Json& pattern) { return host_matches(host, pattern.text()); };
  // Without an array, hosts are not limited. An empty array allows none, because none_of is true
  // over no items.
  if (patterns.is_array() && std::ranges::none_of(patterns.items(), allows)) {
    return fmt::format("{} does not allow {} (directModelHosts)", source, host);
  }
  return {};
}

std::string selected_name() {
  // The environment override wins over the saved preference, so select() has no visible effect
  // while it is set.
  return or_default(trim(env::get(ENV_OVERRIDE)), foundation::preferences::get(preference_key).str_or(DEFAULT_ROUTE));
}

void select(std::string_view name) {
  if (name == DEFAULT_ROUTE) {
    // The default is stored as the absence of a preference.
    foundation::preferences::erase({std::string(preference_key)});
  } else {
    foundation::preferences::set_value(preference_key, name);
  }
}

Resolution resolve() {
  const std::string name = selected_name();
  if (name == DEFAULT_ROUTE) return {};
  auto route = get_route(name);
  const std::string problem = route ? obstacle(*route) : "is not configured (/model route list)";
  // A note without a route tells a chosen but unusable route from the default, which returns
  // neither.
  if (!problem.empty()) return {.note = fmt::format("model route '{}' {}", name, problem)};
  return {.route = std::move(route)};
}

std::string active_model() {
  const std::string name = selected_name();
  // Reports what is configured, without the checks of resolve(): a route that lacks a key or is
  // blocked still names its model.
  return name == DEFAULT_ROUTE ? "" : get_route(name).value_or(DirectRoute{}).model;
}

std::string active_base_url() {
  const std::string name = selected_name();
  return name == DEFAULT_ROUTE ? "" : get_route(name).value_or(DirectRoute{}).base_url;
}

}  // namespace qorvane::gateway::routes
