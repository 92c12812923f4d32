#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

/// Direct routes: OpenAI-compatible providers that serve the chat model with the user's own key.
namespace qorvane::gateway::routes {

/// The selection under which the gateway serves the model.
inline constexpr std::string_view DEFAULT_ROUTE = "qorvane";
/// The variable that pins the selection.
inline constexpr const char* ENV_OVERRIDE = "QORVANE_MODEL_ROUTE";

struct Preset {
  std::string key;
  std::string label;
  std::string base_url;
  std::string max_tokens_param;  ///< the request key of the output cap
  bool stream_usage = true;
};
const std::vector<Preset>& presets();
/// Null for an unknown key.
const Preset* find_preset(std::string_view key);

struct DirectRoute {
  std::string name;
  std::string preset;
  std::string base_url;
  std::string model;
  std::string auth;            ///< "stored" or "env:NAME"
  int64_t context_window = 0;  ///< 0: unknown
  bool reasoning_unsupported = false;

  std::string host() const;
  /// Its preset; "custom" for an unknown one.
  const Preset& spec() const;
};

/// Model ids with their context windows, in the provider's order.
using ModelWindows = std::vector<std::pair<std::string, int64_t>>;

std::vector<DirectRoute> list_routes();
std::optional<DirectRoute> get_route(std::string_view name);
std::string api_key(const DirectRoute& route);
/// The key in a form that may be shown.
std::string key_preview(const DirectRoute& route);

/// What is wrong with a route name, or "".
std::string validate_name(std::string_view name);
/// Throws ValueError. Plain http is for this machine only.
std::string normalize_url(std::string_view value);

struct RouteSettings {
  std::string name;
  std::string preset = "custom";
  std::string base_url;  ///< empty: the preset's
  std::string model;
  std::string key;      ///< empty: the stored one stays, unless the route moves to another origin
  std::string key_env;  ///< a variable to read the key from instead
  ModelWindows windows;
};
/// Adds or replaces a route. Throws ValueError or OsError, as does `set_route_model`.
DirectRoute save_route(const RouteSettings& settings);
/// An empty `model` and a `window` of 0 change nothing.
void set_route_model(const std::string& name, const std::string& model, int64_t window = 0);
void mark_reasoning_unsupported(const std::string& name, const std::string& model);
/// Removes it with its key. False when there is no such route.
bool remove_route(const std::string& name);

/// Why the policy forbids the route, or "". Without `config`, the policy in force.
std::string policy_refusal(const DirectRoute& route, const std::optional<Json>& config = {});

std::string selected_name();
/// For this terminal. The name is not checked.
void select(std::string_view name);

/// Neither is set when the gateway serves the model.
struct Resolution {
  std::optional<DirectRoute> route;
  std::string note;  ///< why the selection cannot be honoured; the call must then be refused
};
Resolution resolve();
/// The selected route's model, usable or not; "" when the gateway serves it. Cheap.
std::string active_model();
/// The selected route's address, usable or not; "" when the gateway serves the model. Cheap.
std::string active_base_url();

}  // namespace qorvane::gateway::routes
