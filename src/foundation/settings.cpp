#include "foundation/settings.hpp"

#include "base/locked.hpp"
#include "foundation/file_cache.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "foundation/preferences.hpp"

namespace qorvane::foundation {
namespace {

Locked<std::string> launch_model;

std::string stored_choice(std::string_view key) {
  const std::string of_terminal = trim(preferences::get(key).str());
  return of_terminal.empty() ? trim(load_config()[key].str()) : of_terminal;
}

}  // namespace

Json load_config() {
  const Path path = account_path(AccountPath::config_file);
  if (!ensure_private_file(path)) return Json::object();
  // Several settings read it at every step: it is parsed again when it changed.
  static FileCache<Json> parsed;
  const auto settings = parsed.get(path, [](const Path& file) { return load_json(file); });
  return settings->is_object() ? *settings : Json::object();
}

void save_config(const Json& settings) {
  save_json_atomic(account_path(AccountPath::config_file), settings, {.mode = 0600, .account_independent = true});
}

void set_launch_model(std::string model) { launch_model.set(std::move(model)); }

std::string get_selected_model() {
  const std::string model = trim(launch_model.get());
  return model.empty() ? stored_choice("model") : model;
}

std::string get_selected_provider() {
  // The stored provider belongs to the stored model: a model named at launch brings none of its own.
  const std::string launched = trim(launch_model.get());
  return launched.empty() || launched == stored_choice("model") ? stored_choice("provider") : "";
}

void set_model_selection(std::string_view model, std::string_view provider) {
  Json values = Json::object();
  if (!is_blank(model)) values.set("model", trim(model));
  if (!is_blank(model) && !is_blank(provider)) values.set("provider", trim(provider));
  preferences::update(values, {"model", "provider"});
}

}  // namespace qorvane::foundation
