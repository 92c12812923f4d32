#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event.hpp"
#include "base/json.hpp"

/// The gateway's model catalogue.
namespace qorvane::gateway {

struct ModelRow {
  std::string id;  ///< as stored and sent
  std::string name;
  std::string description;
  std::string tier;
  std::string supply;
  std::string provider;

  bool operator==(const ModelRow&) const = default;
};

struct ModelCatalogue {
  std::vector<ModelRow> rows;
  std::string endpoint;  ///< the one that answered
};
/// Also remembers the ids (model_cache.hpp), each model's tier and capabilities, and what "auto" routes to.
/// Throws Error with the last endpoint's reason, or Interrupted when cancelled.
ModelCatalogue fetch_available_models(const Json& session, const std::optional<Event>& cancel = {});

/// "key/acme/m1" shows as "m1".
std::string model_display_name(std::string_view model_id);
std::string model_supply_label(std::string_view provider_id);
/// The price tier that a catalogue has given the model, or "".
std::string model_tier(const std::string& model_id);
/// Markup for " (T2)" when a catalogue has given the model a tier, else "".
std::string model_tier_suffix(const std::string& model_id);

}  // namespace qorvane::gateway
