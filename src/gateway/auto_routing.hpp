#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"

/// How this terminal narrows the gateway's choice when its model is "auto".
namespace qorvane::gateway::auto_routing {

struct Preferences {
  Strings candidates;  ///< empty: every model that the gateway routes to
  std::string everyday;
  std::string complex;

  bool operator==(const Preferences&) const = default;
};

/// A slot by its name, for code that treats both alike.
struct Slot {
  std::string_view name;
  std::string Preferences::* model;
};
inline constexpr Slot SLOTS[] = {{"everyday", &Preferences::everyday}, {"complex", &Preferences::complex}};

/// Well-formed preferences from any value.
Preferences normalise(const Json& value);
Preferences load();
/// Returns them as stored.
Preferences save(const Preferences& preferences);
inline bool is_default(const Preferences& preferences) { return preferences == Preferences{}; }
/// The chat request's `routing` object; empty when nothing is set.
Json request_field();

struct CandidateChange {
  Preferences preferences;
  Strings cleared_slots;  ///< those whose model is no longer a candidate
};
/// Choosing the whole pool stores no list, so that later additions count. Throws ValueError for an empty choice.
CandidateChange set_candidates(const Preferences& preferences, const Strings& chosen, const Strings& pool);
/// The models that "auto" may pick.
Strings effective_pool(const Preferences& preferences, const Strings& routes_to);

/// What a model catalogue says about "auto".
struct Catalogue {
  Strings routes_to;
  bool supported = false;  ///< whether the gateway accepts preferences
};
void remember_catalogue(const Json& payload, const std::string& backend);
/// The latest one, if it was seen under that `backend_cache_key`.
std::optional<Catalogue> catalogue(const std::string& backend);

}  // namespace qorvane::gateway::auto_routing
