#include "gateway/models.hpp"

#include "base/lenient_json.hpp"
#include "base/locked.hpp"
#include "gateway/answers.hpp"
#include "gateway/auto_routing.hpp"
#include "gateway/model_cache.hpp"
#include "gateway/profiles.hpp"
#include "gateway/seams.hpp"
#include "tui/markup.hpp"

namespace qorvane::gateway {
namespace {

/// Where gateway builds have published the catalogue, newest first.
constexpr const char* endpoints[] = {"/api/models", "/api/chat/models", "/api/ai/models", "/api/model"};
constexpr const char* list_keys[] = {"models", "data", "items", "result"};
constexpr Seconds fetch_timeout = 20s;

Locked<std::map<std::string, std::string>> model_tiers;

ModelRow normalize_model_entry(const Json& entry) {
  if (!entry.is_object()) return {.id = entry.text(), .name = entry.text()};
  const std::string id = first_text(entry, {"id", "model", "name", "value", "slug"});
  return {.id = id,
          .name = or_default(first_text(entry, {"name", "displayName", "label"}), id),
          .description = first_text(entry, {"description", "desc", "provider"}),
          .tier = to_upper(first_text(entry, {"tier"})),
          .supply = first_text(entry, {"supply"})};
}

std::vector<ModelRow> provider_rows(const Json& providers) {
  std::vector<ModelRow> rows;
  for (const Json& provider : providers.items()) {
    for (const Json& entry : provider["models"].items()) {
      ModelRow& row = rows.emplace_back(normalize_model_entry(entry));
      row.provider = provider["id"].text();
      row.supply = model_supply_label(row.provider);
      row.description = or_default(row.description, row.supply);
    }
  }
  return rows;
}

/// No value for a body that is no catalogue; an empty catalogue is one.
std::optional<std::vector<ModelRow>> extract_model_entries(const Json& body) {
  if (body["providers"].is_array()) return provider_rows(body["providers"]);
  const auto* key = std::ranges::find_if(list_keys, [&](const char* name) { return body[name].truthy(); });
  const bool listed = key != std::end(list_keys);
  std::vector<ModelRow> rows;
  for (const Json& entry : (listed ? body[*key] : body).items()) rows.push_back(normalize_model_entry(entry));
  if (listed) {
    for (const auto& [name, entry] : body[*key].members()) rows.push_back(normalize_model_entry(entry));
  }
  const auto is_named = [&](const char* name) { return body.has(name); };
  if (rows.empty() && !is_named("providers") && std::ranges::none_of(list_keys, is_named)) return std::nullopt;
  return rows;
}

void remember_model_capabilities(const Json& body) {
  auto_routing::remember_catalogue(body, backend_cache_key());
  const auto note = [](const std::string& model, const Json& window, const Json& max_output) {
    if (!seams().note_model_capability) return;
    best_effort("note a model's capability", [&] {
      seams().note_model_capability(model, window.to_int().value_or(0), max_output.to_int().value_or(0));
    });
  };
  const Json& capabilities = body["modelCapabilities"];
  for (const auto& [model, facts] : capabilities.members()) {
    note(model, facts["contextWindow"], facts["maxOutputTokens"]);
    const std::string tier = to_upper(trim(first_text(facts, {"tier"})));
    if (!tier.empty()) model_tiers.lock()->insert_or_assign(model, tier);
  }
  if (capabilities.is_object()) return;
  for (const auto& [model, window] : body["contextWindows"].members()) note(model, window, {});
}

/// Throws Error when the endpoint gives no catalogue.
std::vector<ModelRow> fetch_rows(const net::HttpRequest& request, std::string_view endpoint) {
  const net::HttpResponse response = net::fetch(request);
  if (response.status == 404) throw Error(fmt::format("HTTP 404 from {}", endpoint));
  if (response.status != 200) throw Error(fmt::format("HTTP {}: {}", response.status, body_excerpt(response)));
  const auto body = Json::try_parse(response.body);
  if (!body) throw Error(fmt::format("Non-JSON response from {}: {}", endpoint, body_excerpt(response)));
  auto rows = extract_model_entries(*body);
  if (!rows) throw Error(fmt::format("Unexpected response shape from {}", endpoint));

  std::erase_if(*rows, [](const ModelRow& row) { return row.id.empty(); });
  remember_model_capabilities(*body);
  for (ModelRow& row : *rows) row.tier = or_default(row.tier, model_tier(row.id));
  return std::move(*rows);
}

}  // namespace

ModelCatalogue fetch_available_models(const Json& session, const std::optional<Event>& cancel) {
  const BackendProfile profile = get_backend_profile();
  const std::string backend = backend_cache_key();
  net::HttpRequest request = gateway_request(profile, session, "");
  request.timeout = fetch_timeout;
  request.cancel = cancel;
  std::string last_error;
  for (const char* endpoint : endpoints) {
    request.url = profile.base_url + endpoint;
    try {
      ModelCatalogue catalogue{.rows = fetch_rows(request, endpoint), .endpoint = endpoint};
      model_cache::refill(catalogue.rows, backend);
      return catalogue;
    } catch (const Error& error) {
      last_error = error.what();
    }
  }
  throw Error(or_default(last_error, "No model endpoint responded"));
}

std::string model_display_name(std::string_view model_id) {
  const Strings parts = split(model_id, "/", 2);
  return parts.size() == 3 && parts[0] == "key" ? or_default(parts[2], model_id) : std::string(model_id);
}

std::string model_supply_label(std::string_view provider_id) {
  if (provider_id == "qorvane") return "Qorvane Supply";
  return provider_id == "my-keys" ? "Activated" : "Third-party Supply";
}

std::string model_tier(const std::string& model_id) {
  const auto tiers = model_tiers.lock();
  const auto found = tiers->find(model_id);
  return found == tiers->end() ? "" : found->second;
}

std::string model_tier_suffix(const std::string& model_id) {
  const std::string tier = model_tier(model_id);
  return tier.empty() ? "" : tui::markup(" [dim]({})[/]", tier);
}

}  // namespace qorvane::gateway
