#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"

/// The account's `config.json`, and the choice of model on top of it and the terminal's preferences.
namespace qorvane::foundation {

/// Always an object; empty when the file is missing, refused or invalid.
Json load_config();
/// Replaces the whole file. Throws OsError.
void save_config(const Json& settings);

/// The `--model` of this run, which wins over every stored choice. Empty for none.
void set_launch_model(std::string model);
/// The launch model, else the terminal's, else the account's; empty when there is none.
std::string get_selected_model();
/// The provider stored with the selected model; empty when there is none, or when a launch model replaces that model.
std::string get_selected_provider();
/// Replaces the terminal's model and provider together. An empty model removes both.
void set_model_selection(std::string_view model, std::string_view provider = {});

}  // namespace qorvane::foundation
