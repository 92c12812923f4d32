#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "net/http.hpp"

/// Which gateway this terminal talks to, and what that gateway is trusted with.
namespace qorvane::gateway {

enum class BackendKind { official, custom, local };
std::string_view to_string(BackendKind kind);

struct BackendProfile {
  std::string name;
  BackendKind kind = BackendKind::custom;  ///< always derived from the URL
  std::string base_url;                    ///< without a trailing "/"
  std::optional<std::string> auth_ref;     ///< "env:NAME" or "keyring:service/user"

  std::string origin() const;
  /// The sign-in's cookies and authorisation go to the official origins and nowhere else.
  bool sends_qorvane_credentials() const;
  std::string_view billing_label() const;
  /// The local gateway that a build without a hosted service starts on, and which few users run.
  bool is_stand_in() const;
};

/// By `QORVANE_BACKEND`, else the profile named by `selected`, `QORVANE_BACKEND_PROFILE`, the terminal's
/// preference or the file, else `default_url`. Throws ValueError for a bad URL or kind.
BackendProfile resolve_profile(std::string_view default_url, const std::string& selected = {});
/// The active profile. A broken configuration gives "safe-fallback", never a promoted custom URL.
BackendProfile get_backend_profile();
std::string get_backend_url();

/// Creates backends.json when it is missing. Returns its path.
Path ensure_template();
/// The usable profiles of the file, by name.
std::vector<BackendProfile> list_profiles();
/// Selects a profile for this terminal.
Outcome set_active(const std::string& name);

struct RequestAuth {
  net::Fields headers;
  net::Fields cookies;
};
/// What every request to that gateway carries. `session` is the sign-in record, or null.
RequestAuth request_auth(const BackendProfile& profile, const Json& session);
/// A GET of `path` on the gateway with `request_auth`; with a `body`, a POST of it. The lean client carries it.
net::HttpRequest gateway_request(const BackendProfile& profile, const Json& session, std::string_view path,
                                 const Json& body = {});

/// "<name>|<kind>|<base URL>|<user>": the backend and account that a model catalogue belongs to; "" on failure.
std::string backend_cache_key();

}  // namespace qorvane::gateway
