#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gateway/models.hpp"
#include "gateway/routes.hpp"
#include "ui/select_dialog.hpp"

/// The full-screen picker of a chat model.
namespace qorvane::ui {

struct ModelSelectorOptions {
  std::vector<gateway::ModelRow> models;
  std::string current;  ///< the selected model's id; "" or "auto" is automatic routing
  std::vector<gateway::routes::DirectRoute> routes;
  std::string active_route;
  bool routing_settings = false;  ///< whether to offer the settings of automatic routing
};

struct ModelChoice {
  enum class Kind { model, routing_settings, route };
  Kind kind = Kind::model;
  gateway::ModelRow model;  ///< automatic routing is the model "auto"
  std::string route;
};

/// What the picker shows, and what each row stands for.
struct ModelMenu {
  std::vector<Choice> rows;
  std::vector<ModelChoice> choices;
  size_t current = 0;
};
ModelMenu model_menu(const ModelSelectorOptions& options);

/// No value when cancelled, or when there is neither a model nor a route.
std::optional<ModelChoice> show_model_selector(const ModelSelectorOptions& options);

}  // namespace qorvane::ui
