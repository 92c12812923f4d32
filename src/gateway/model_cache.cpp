#include "gateway/model_cache.hpp"

#include "base/locked.hpp"
#include "base/thread.hpp"
#include "gateway/profiles.hpp"
#include "gateway/sign_in.hpp"

namespace qorvane::gateway::model_cache {
namespace {

struct Cache {
  Status status;
  std::string backend;
  Strings ids;
};
Locked<Cache> cache;

/// A catalogue with ids reaches the cache through `refill`, which ends the pending state.
void fetch() {
  std::string error = "backend returned no models";
  try {
    fetch_available_models(load_session().value_or(Json::object()));
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  const auto held = cache.lock();
  if (held->status.state == FetchState::pending) held->status = {FetchState::failed, error};
}

}  // namespace

Status status() { return cache.lock()->status; }

void refill(const std::vector<ModelRow>& rows, const std::string& backend) {
  Strings ids;
  for (const ModelRow& row : rows) {
    if (!is_blank(row.id)) ids.push_back(trim(row.id));
  }
  if (!ids.empty()) cache.set({.status = {FetchState::ready}, .backend = backend, .ids = unique_items(ids)});
}

Strings ids_or_fetch(std::function<void()> on_done) {
  const std::string backend = backend_cache_key();
  const auto held = cache.lock();
  if (held->status.state == FetchState::ready && held->backend == backend) return held->ids;
  if (held->status.state == FetchState::pending) return {};
  *held = {.status = {FetchState::pending}};
  run_in_background("rprompt-model-fetch", [on_done = std::move(on_done)] {
    fetch();
    if (on_done) on_done();
  });
  return {};
}

std::optional<Strings> known_ids() {
  const std::string backend = backend_cache_key();
  const auto held = cache.lock();
  if (held->status.state != FetchState::ready || held->backend != backend) return std::nullopt;
  return held->ids;
}

}  // namespace qorvane::gateway::model_cache
