#include "gateway/profiles.hpp"

#include "base/env.hpp"
#include "base/process.hpp"
#include "base/regex.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "foundation/preferences.hpp"
#include "foundation/version.hpp"
#include "gateway/origins.hpp"
#include "gateway/sign_in.hpp"
#include "net/url.hpp"

namespace qorvane::gateway {
namespace {

constexpr std::string_view preference_key = "backend_profile";
constexpr const char* default_auth_ref = "env:QORVANE_CUSTOM_BACKEND_TOKEN";
constexpr Seconds keyring_timeout = 10s;

Path profiles_file() { return foundation::account_path(foundation::AccountPath::backends_file); }

Json load_profiles() { return foundation::load_private_json(profiles_file()); }

/// Normalises the URL and derives the kind from it. Throws ValueError.
BackendProfile profile_at(std::string name, std::string_view address) {
  const auto url = net::Url::parse(trim_right(trim(address), "/"));
  if (!url || !url->is_http()) throw ValueError("backend URL must be an absolute http(s) URL");
  if (url->has_credentials) throw ValueError("backend URL must not contain embedded credentials");
  if (!url->query.empty() || !url->fragment.empty()) {
    throw ValueError("backend URL must not contain query parameters or fragments");
  }
  const BackendKind kind = is_official_origin(url->origin()) ? BackendKind::official
                           : url->is_loopback()              ? BackendKind::local
                                                             : BackendKind::custom;
  return {.name = std::move(name), .kind = kind, .base_url = url->origin() + trim_right(url->path, "/")};
}

BackendProfile profile_from(const std::string& name, const Json& entry) {
  BackendProfile profile = profile_at(name, entry["baseUrl"].str());
  if (entry["auth"].truthy()) profile.auth_ref = entry["auth"].text();
  return profile;
}

std::string keyring_password(std::string_view reference) {
  const auto [service, user] = split_once(reference, "/");
  if (service.empty() || user.empty()) return {};
  const RunResult lookup =
      run_process({"secret-tool", "lookup", "--", "service", service, "username", user}, {.timeout = keyring_timeout});
  return lookup.ok() ? lookup.out : "";
}

std::string token_of(const std::string& reference) {
  static const Regex variable_name(R"(\w+)");
  const auto [source, name] = split_once(reference, ":");
  if (source == "env" && variable_name.full_match(name)) return trim(env::get(name));
  if (source == "keyring") return trim(keyring_password(name));
  return {};
}

std::string policy_digest() {
  const std::string digest = to_lower(trim(env::get("QORVANE_POLICY_DIGEST")));
  return digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == digest.npos ? digest : "";
}

}  // namespace

std::string_view to_string(BackendKind kind) {
  constexpr std::string_view names[] = {"official", "custom", "local"};
  return names[static_cast<size_t>(kind)];
}

std::string BackendProfile::origin() const {
  const auto url = net::Url::parse(base_url);
  return url ? url->origin() : "";
}

bool BackendProfile::sends_qorvane_credentials() const {
  return kind == BackendKind::official && is_official_origin(origin());
}

std::string_view BackendProfile::billing_label() const {
  return sends_qorvane_credentials() ? "Qorvane managed" : "external/unmetered";
}

bool BackendProfile::is_stand_in() const { return name == "local" && origins_are_placeholders(); }

BackendProfile resolve_profile(std::string_view default_url, const std::string& selected) {
  if (const std::string url = env::get("QORVANE_BACKEND"); !is_blank(url)) return profile_at("legacy-override", url);

  const Json file = load_profiles();
  std::string name = or_default(selected, env::get("QORVANE_BACKEND_PROFILE"));
  if (name.empty()) name = foundation::preferences::get(preference_key).str_or(file["active"].str());
  const Json& entry = file["profiles"][name];
  if (!entry.is_object()) return profile_at("default", default_url);

  BackendProfile profile = profile_from(name, entry);
  const std::string claimed_kind = to_lower(entry["kind"].text());
  if (!is_one_of(claimed_kind, {"", "official", "custom", "local"})) {
    throw ValueError("invalid backend kind: " + claimed_kind);
  }
  return profile;
}

BackendProfile get_backend_profile() {
  try {
    return resolve_profile(QORVANE_BASE);
  } catch (const std::exception&) {
    return profile_at("safe-fallback", QORVANE_BASE);
  }
}

std::string get_backend_url() { return get_backend_profile().base_url; }

Path ensure_template() {
  const Path path = profiles_file();
  if (entry_exists(path)) return path;
  const Json profiles = Json::object({
      {"official", Json::object({{"kind", "official"}, {"baseUrl", QORVANE_BASE}, {"auth", "qorvane-session"}})},
      {"local", Json::object({{"kind", "local"}, {"baseUrl", "http://127.0.0.1:2913"}, {"auth", "none"}})},
  });
  const char* active = origins_are_placeholders() ? "local" : "official";
  foundation::save_json_atomic(path, Json::object({{"version", 1}, {"active", active}, {"profiles", profiles}}),
                               {.mode = 0600});
  return path;
}

std::vector<BackendProfile> list_profiles() {
  const Json file = load_profiles();
  std::vector<BackendProfile> profiles;
  for (const auto& [name, entry] : file["profiles"].members()) {
    best_effort("read a backend profile", [&] { profiles.push_back(profile_from(name, entry)); });
  }
  std::ranges::sort(profiles, {}, &BackendProfile::name);
  return profiles;
}

Outcome set_active(const std::string& name) {
  const Json file = load_profiles();
  if (!file["profiles"].has(name)) return Outcome::failure("unknown backend profile: " + name);
  try {
    profile_from(name, file["profiles"][name]);
  } catch (const ValueError& error) {
    return Outcome::failure(fmt::format("invalid backend profile '{}': {}", name, error.what()));
  }
  try {
    foundation::preferences::set_value(preference_key, name);
  } catch (const std::exception& error) {
    return Outcome::failure(fmt::format("could not select backend profile: {}", error.what()));
  }
  return Outcome::success(fmt::format("active backend profile for this terminal: {} (restart required)", name));
}

RequestAuth request_auth(const BackendProfile& profile, const Json& session) {
  RequestAuth auth;
  const auto add_header = [&](std::string name, std::string_view value) {
    if (!value.empty()) auth.headers.emplace_back(std::move(name), value);
  };
  const bool official = profile.sends_qorvane_credentials();
  add_header("Content-Type", "application/json");
  add_header("X-Qorvane-Policy", policy_digest());
#ifdef __CYGWIN__
  if (official) add_header("X-Qorvane-Client", "cli-windows");
#endif
  add_header("X-Qorvane-Version", foundation::VERSION);
  if (official) {
    add_header("Authorization", session["headers"]["Authorization"].str());
    for (const auto& [name, value] : session["cookies"].members()) auth.cookies.emplace_back(name, value.text());
  } else if (const std::string token = token_of(profile.auth_ref.value_or(default_auth_ref)); !token.empty()) {
    add_header("Authorization", "Bearer " + token);
  }
  return auth;
}

net::HttpRequest gateway_request(const BackendProfile& profile, const Json& session, std::string_view path,
                                 const Json& body) {
  RequestAuth auth = request_auth(profile, session);
  return {.method = body.is_null() ? "GET" : "POST",
          .url = profile.base_url + std::string(path),
          .headers = std::move(auth.headers),
          .cookies = std::move(auth.cookies),
          .body = body.is_null() ? "" : body.dump(),
          .client = net::HttpClient::lean};
}

std::string backend_cache_key() {
  try {
    const BackendProfile profile = get_backend_profile();
    const Json session = load_session().value_or(Json());
    return fmt::format("{}|{}|{}|{}", profile.name, to_string(profile.kind), profile.base_url,
                       or_default(session["userId"].text(), session["userEmail"].text()));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace qorvane::gateway
