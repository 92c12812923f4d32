#pragma once

#include <optional>

#include "base/json.hpp"
#include "gateway/models.hpp"

namespace qorvane::commands {

/// The backend's models, fetched under a spinner. A failure is printed and gives no value.
/// Throws ui::BlockingOperationCancelled.
std::optional<gateway::ModelCatalogue> fetch_models(const Json& sign_in);

/// The terminal on which the current agent is deployed, else the root one.
std::string current_terminal_name();

}  // namespace qorvane::commands
