/*
 * Keeps what models report about their limits and works out from it how much of a window is left
 * for the reply. Reports go into a locked table in memory and, when they change something, into a
 * JSON file. Lookups lay this run's reports over the file's entries, and an assumed window fills
 * in when neither knows one. Callers should get their key from `model_key`, so that notes and
 * lookups meet under the same name.
 */
#include "runtime/model_window.hpp"

#include <algorithm>
#include <map>

#include "base/locked.hpp"
#include "base/text.hpp"
#include "foundation/budget_tree.hpp"
#include "foundation/file_cache.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "foundation/runtime_config.hpp"
#include "foundation/settings.hpp"
#include "gateway/routes.hpp"

namespace qorvane::runtime {
namespace {

/// What was reported in this run, by model key.
struct Reports {
  std::map<std::string, ModelCapability> capabilities;
  std::map<std::string, int64_t> injectable;
};

Locked<Reports>& reports() {
  static Locked<Reports> instance;
  return instance;
}

// Worked out on each call, so the file follows the active home if that changes.
Path windows_file() { return foundation::active_home() / "model_windows.json"; }

std::shared_ptr<const Json> stored_windows() {
  static foundation::FileCache<Json> cache;
  return cache.get(windows_file(), [](const Path& path) { return foundation::load_json(path); });
}

/// Older files hold a bare window.
ModelCapability read_entry(const Json& entry) {
  // Negative sizes are read as 0, which means unknown.
  if (entry.is_number()) return {.window = std::max<int64_t>(0, entry.as_int())};
  return {std::max<int64_t>(0, entry["window"].as_int()), std::max<int64_t>(0, entry["maxOutput"].as_int())};
}

// Merges field by field, so a partial report does not erase what is known: {200000, 8000} with
// news {0, 16000} gives {200000, 16000}.
ModelCapability updated(ModelCapability known, ModelCapability news) {
  return {news.window > 0 ? news.window : known.window, news.max_output > 0 ? news.max_output : known.max_output};
}

ModelCapability known_capability(const std::string& key) {
  // The lock lasts only for this statement and is released before the file is consulted. An
  // unknown key gets an entry of zeros, which the merge ignores.
  const ModelCapability seen = reports().lock()->capabilities[key];
  return key.empty() ? seen : updated(read_entry((*stored_windows())[key]), seen);
}

// Merges with the file's entry first, so that a number known only there survives, and skips the
// write when nothing would change. The caller holds the lock on the reports.
void store(const std::string& model, ModelCapability capability) {
  Json windows = *stored_windows();
  const ModelCapability stored = read_entry(windows[model]);
  capability = updated(stored, capability);
  if (capability == stored) return;
  windows.set(model, Json::object({{"window", capability.window}, {"maxOutput", capability.max_output}}));
  foundation::save_json_atomic(windows_file(), windows);
}

}  // namespace

ModelCapability model_capability(std::string_view model) {
  return is_blank(model) ? ModelCapability{} : known_capability(trim(model));
}

void note_model_capability(std::string_view model, int64_t window, int64_t max_output) {
  if (!is_blank(model)) note_provider_context_window(trim(model), window, max_output);
}

std::string model_key(std::string_view requested) {
  std::string key;
  // A failure here leaves `key` empty, and the next source is tried.
  best_effort("name the routed model", [&] { key = trim(gateway::routes::active_model()); });
  if (key.empty()) key = trim(requested);
  if (key.empty()) best_effort("name the selected model", [&] { key = trim(foundation::get_selected_model()); });
  return key;
}

void note_provider_context_window(const std::string& key, int64_t window, int64_t max_output) {
  // Held over the write, so that two agents' reports do not overwrite each other in the file.
  const auto seen = reports().lock();
  ModelCapability& known = seen->capabilities[key];
  const ModelCapability merged = updated(known, {window, max_output});
  // Puts the merged value into memory and compares it with the one it replaces. A repeated report
  // therefore ends here without touching the file, as does the empty key.
  if (merged == std::exchange(known, merged) || key.empty()) return;
  best_effort("save the model window", [&] { store(key, merged); });
}

void note_gateway_injectable(const std::string& key, int64_t tokens) {
  reports().lock()->injectable[key] = std::max<int64_t>(0, tokens);
}

int64_t gateway_injectable(const std::string& key) { return reports().lock()->injectable[key]; }

int64_t effective_context_window(const std::string& key) {
  const int64_t window = known_capability(key).window;
  return window > 0 ? window : foundation::budget::budget_trees()->assumed_window;
}

int64_t model_output_reserve(const std::string& key) { return window_share(key).output; }

WindowShare window_share(const std::string& key) {
  const ModelCapability known = known_capability(key);
  const auto trees = foundation::budget::budget_trees();
  const int64_t window = known.window > 0 ? known.window : trees->assumed_window;
  int64_t ceiling = known.max_output;
  const int64_t requested = foundation::config_int("max_tokens");
  // The lower of the model's own limit and the configured `max_tokens` wins, where 0 means no
  // limit: 8000 and 4000 give 4000, 0 and 4000 give 4000, 8000 and 0 give 8000.
  if (requested > 0 && (ceiling == 0 || requested < ceiling)) ceiling = requested;
  return {.window = window, .output = foundation::budget::split_window(*trees, window, ceiling).output};
}

}  // namespace qorvane::runtime
