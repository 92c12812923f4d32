/*
 * Keeps the user's limits on automatic routing, and what the latest catalogue said about it. load,
 * save and set_candidates all pass through normalise, so they yield the same trimmed and bounded
 * form, which request_field turns into the chat request's object. The catalogue lives apart from
 * the preferences, in one shared slot behind a lock.
 */
#include "gateway/auto_routing.hpp"

#include "base/lists.hpp"
#include "base/locked.hpp"
#include "foundation/preferences.hpp"

namespace qorvane::gateway::auto_routing {
namespace {

constexpr const char* preference_key = "auto_routing";
constexpr size_t candidate_limit = 80;

struct Memo {
  std::string backend;
  Catalogue catalogue;
};
Locked<Memo> latest;

Json to_json(const Preferences& preferences) {
  Json value = Json::object({{"candidates", preferences.candidates}});
  for (const Slot& slot : SLOTS) value.set(slot.name, preferences.*slot.model);
  return value;
}

Strings model_ids(const Json& list) {
  Strings ids;
  for (const Json& item : list.items()) {
    if (std::string id = trim(item.text()); !id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

/// Those of `pool` that are wanted, in its order.
Strings narrowed(Strings pool, const Strings& wanted) {
  std::erase_if(pool, [&](const std::string& model) { return !has_item(wanted, model); });
  return pool;
}

}  // namespace

Preferences normalise(const Json& value) {
  Preferences preferences{.candidates = unique_items(model_ids(value["candidates"]))};
  // Duplicates are removed before the cut, so they do not use up the limit.
  keep_first(preferences.candidates, candidate_limit);
  for (const Slot& slot : SLOTS) preferences.*slot.model = trim(value[slot.name].text());
  return preferences;
}

Preferences load() { return normalise(foundation::preferences::get(preference_key)); }

Preferences save(const Preferences& preferences) {
  Preferences stored = normalise(to_json(preferences));
  if (is_default(stored)) {
    foundation::preferences::erase({preference_key});
  } else {
    foundation::preferences::set_value(preference_key, to_json(stored));
  }
  return stored;
}

Json request_field() {
  Json field = Json::object();
  // The field is assigned only once load has returned, so a read that throws leaves it an empty
  // object.
  best_effort("read the routing settings", [&] { field = to_json(load()); });
  std::erase_if(field.mutable_members(), [](const Json::Member& member) { return !member.second.truthy(); });
  return field;
}

CandidateChange set_candidates(const Preferences& preferences, const Strings& chosen, const Strings& pool) {
  if (chosen.empty()) throw ValueError("keep at least one model");
  Preferences wanted = preferences;
  const Strings in_pool = narrowed(pool, chosen);
  // With a pool of a, b, c: choosing c and a stores a, c; choosing all three in effect stores an
  // empty list; choosing only d, which the pool lacks, keeps d.
  wanted.candidates = in_pool.empty() ? chosen : in_pool == pool ? Strings{} : in_pool;

  CandidateChange change{.preferences = normalise(to_json(wanted))};
  const Strings& candidates = change.preferences.candidates;
  for (const Slot& slot : SLOTS) {
    std::string& model = change.preferences.*slot.model;
    // An empty candidate list restricts nothing, so the slots then keep their models.
    if (candidates.empty() || model.empty() || has_item(candidates, model)) continue;
    model.clear();
    change.cleared_slots.emplace_back(slot.name);
  }
  return change;
}

// Saved candidates missing from routes_to drop out, so the result can be empty even when routes_to
// is not.
Strings effective_pool(const Preferences& preferences, const Strings& routes_to) {
  return preferences.candidates.empty() ? routes_to : narrowed(routes_to, preferences.candidates);
}

void remember_catalogue(const Json& payload, const std::string& backend) {
  if (!payload.is_object()) return;
  const Json& automatic = payload["modelCapabilities"]["auto"];
  // Only one catalogue is kept: this replaces that of any other backend.
  latest.set(
      {backend, {.routes_to = model_ids(automatic["routesTo"]), .supported = automatic["routingPrefs"].truthy()}});
}

std::optional<Catalogue> catalogue(const std::string& backend) {
  Memo memo = latest.get();
  // An empty name marks a memo not yet filled, so it matches nothing, not even an empty argument.
  if (memo.backend.empty() || memo.backend != backend) return std::nullopt;
  return std::move(memo.catalogue);
}

}  // namespace qorvane::gateway::auto_routing
