#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "gateway/models.hpp"

/// The ids of the last model catalogue, for those who may not wait for the network. Safe from any thread.
namespace qorvane::gateway::model_cache {

enum class FetchState { idle, pending, ready, failed };

struct Status {
  FetchState state = FetchState::idle;
  std::string error;  ///< why it failed
};
Status status();

/// Keeps the ids as those of a `backend_cache_key`. A catalogue without any changes nothing.
void refill(const std::vector<ModelRow>& rows, const std::string& backend);

/// The ids of the active backend and account. Without them it gives none and, unless a fetch is under way, starts one
/// in the background, which ends by calling `on_done`.
Strings ids_or_fetch(std::function<void()> on_done = {});
/// The ids of the active backend and account when they are known already; never fetches.
std::optional<Strings> known_ids();

}  // namespace qorvane::gateway::model_cache
