#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/scope.hpp"
#include "memory/evidence/item.hpp"
#include "memory/status.hpp"

/// What a memory is: a fact of some type, kept for the user or for one project.
namespace qorvane::memory {

struct MemoryType {
  std::string_view name;
  std::string_view label;    ///< its category, for the user
  std::string_view heading;  ///< of its section in the prompt
  bool personal = false;     ///< in the user's scope by default, and never archived
};

/// In the order of display. A hand-made file may have any other type.
inline constexpr std::array<MemoryType, 5> MEMORY_TYPES{{
    {"user", "User Info", "USER PROFILE", true},
    {"feedback", "Preferences", "FEEDBACK & PREFERENCES", true},
    {"project", "Project Updates", "PROJECT CONTEXT"},
    {"structure", "Project Structure", "PROJECT STRUCTURE"},
    {"reference", "External Resources", "REFERENCES"},
}};
inline constexpr std::string_view unknown_type = "unknown";
inline constexpr double default_importance = 0.5;

/// Null for any other name.
const MemoryType* find_memory_type(std::string_view name);
bool is_personal_type(std::string_view name);
/// The type itself when it has no label.
std::string category_label(std::string_view type);

enum class Scope { user, project };
inline constexpr EnumNames<Scope, 2> scope_names{{"user", "project"}};
/// "global" or "local".
std::string_view scope_label(Scope scope);
Scope default_scope(std::string_view type);

/// The place from which the store is seen: the user, in the project of the working directory.
class Viewpoint {
 public:
  Viewpoint();
  std::string scope_id(Scope scope) const;
  /// Until the result is dropped, this thread sees the store from here, wherever the process moves.
  [[nodiscard]] ScopeExit hold() const;

 private:
  std::string project_key_;
};

struct MemoryEntry {
  std::string name;
  std::string description;
  std::string type;
  Scope scope = Scope::user;
  std::string scope_id;
  double importance = default_importance;
  Status status = Status::active;
  Evidence evidence;
  std::string stale_reason;
  std::string superseded_by;
  Path path;
  double mtime = 0;
  std::optional<double> created_at;
  int64_t uses = 0;
  double last_used = 0;
  std::string body;
};

/// Without the body.
Json to_json(const MemoryEntry& entry);

}  // namespace qorvane::memory
