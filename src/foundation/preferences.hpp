#pragma once

#include <string_view>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

/// What the user picked in this logical terminal (`ui`, `mode`, `agent`, `model`, `provider`,
/// `auto_routing`, `backend_profile`, `model_route`). Reads come from memory. Writes throw OsError
/// and AccountSelectionError.
namespace qorvane::foundation::preferences {

Path preference_path();
/// The whole content, always an object with `version` 1.
Json load(bool refresh = false);
Json get(std::string_view key, Json fallback = {});
/// Merges into the file as it is on disk now, and returns what was saved.
Json update(const Json& values, const Strings& remove = {});
void set_value(std::string_view key, Json value);
void erase(const Strings& keys);

/// Whether a runtime setting is kept between runs.
bool is_persisted(std::string_view key);
Json get_ui_preferences();
/// Throws KeyError for a setting that is not kept.
void set_ui_preference(std::string_view key, Json value);
/// As `set_ui_preference` for each member of `values`, with one write that also drops the settings in `remove`.
void update_ui_preferences(const Json& values, const Strings& remove = {});
void clear_ui_preferences();

/// The choices that a new terminal takes over from the one used most recently, with `version`.
Json inherited_defaults(bool refresh = false);
/// Gives a terminal without a file the inherited defaults. Returns what was seeded.
Json seed_new_terminal();
void reset_cache();

}  // namespace qorvane::foundation::preferences
