#include "memory/memories/entry.hpp"

#include "base/hash.hpp"
#include "base/lists.hpp"
#include "foundation/project.hpp"

namespace qorvane::memory {
namespace {

constexpr std::string_view local_user_scope = "local-user";
constexpr size_t project_key_digits = 16;

thread_local std::string held_project_key;

Path project_root() {
  Path start = foundation::live_cwd();
  for (Path directory = start;; directory = directory.parent_path()) {
    if (is_dir(directory / foundation::project_dir_name) || entry_exists(directory / ".git")) return directory;
    if (directory == directory.parent_path()) return start;
  }
}

}  // namespace

const MemoryType* find_memory_type(std::string_view name) { return find_by(MEMORY_TYPES, &MemoryType::name, name); }

bool is_personal_type(std::string_view name) {
  const MemoryType* type = find_memory_type(name);
  return type != nullptr && type->personal;
}

std::string category_label(std::string_view type) {
  const MemoryType* known = find_memory_type(type);
  return std::string(known != nullptr ? known->label : type);
}

std::string_view scope_label(Scope scope) { return scope == Scope::user ? "global" : "local"; }

Scope default_scope(std::string_view type) { return is_personal_type(type) ? Scope::user : Scope::project; }

Viewpoint::Viewpoint() : project_key_(held_project_key) {
  if (project_key_.empty()) project_key_ = sha256_hex(project_root().native()).substr(0, project_key_digits);
}

ScopeExit Viewpoint::hold() const {
  return ScopeExit([earlier = std::exchange(held_project_key, project_key_)] { held_project_key = earlier; });
}

std::string Viewpoint::scope_id(Scope scope) const {
  return scope == Scope::user ? std::string(local_user_scope) : project_key_;
}

Json to_json(const MemoryEntry& entry) {
  return Json::object({{"name", entry.name},
                       {"description", entry.description},
                       {"type", entry.type},
                       {"scope", scope_names.name(entry.scope)},
                       {"scope_id", entry.scope_id},
                       {"importance", entry.importance},
                       {"status", to_string(entry.status)},
                       {"evidence", to_json(entry.evidence)},
                       {"stale_reason", entry.stale_reason},
                       {"superseded_by", entry.superseded_by},
                       {"path", entry.path.native()},
                       {"mtime", entry.mtime},
                       {"created_at", entry.created_at},
                       {"uses", entry.uses},
                       {"last_used", entry.last_used}});
}

}  // namespace qorvane::memory
