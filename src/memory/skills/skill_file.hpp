#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "memory/guarded_files.hpp"
#include "memory/status.hpp"

/// One skill directory and its `SKILL.md`.
namespace qorvane::memory {

inline constexpr const char* SKILL_FILE = "SKILL.md";
inline constexpr const char* SKILL_ENTRYPOINT = "skill.py";
inline constexpr const char* SKILL_MANIFEST = "extension.json";
inline constexpr const char* SKILL_REFERENCES = "references";
inline constexpr const char* MANAGED_MARKER = ".qorvane-asset.json";
inline constexpr const char* AUTHORED_BY_AGENT = "agent";

/// In order of precedence: a skill hides those of its name in later scopes.
enum class SkillScope { project, user, extension, bundled };
inline constexpr EnumNames<SkillScope, 4> skill_scope_names{{"project", "user", "extension", "bundled"}};

struct SkillFile {
  Json fields = Json::object();  ///< texts and lists of texts
  std::string body;

  static SkillFile parse(std::string_view text);
};
/// Empty when the file is missing, private or unreadable.
SkillFile read_skill_file(const Path& directory);
SkillFile read_skill_file(const Path& directory, const ReadAccess& access);

struct SkillMetadata {
  std::string name;
  std::string description;
  Strings trigger_patterns;
  std::string requires_tool;  ///< offered only while this tool is registered
  std::string version;
  Path dir_path;
  Path real_file;          ///< the file that these fields were read from, free of links
  std::string managed_by;  ///< empty when the directory is the user's own
  SkillScope scope = SkillScope::user;
  bool learned = false;  ///< written by the agent, and free of code
  Status status = Status::active;
  std::string evidence;  ///< encoded
  std::string stale_reason;
  std::string superseded_by;
  int64_t helpful = 0;
  int64_t harmful = 0;

  static SkillMetadata of(const Path& directory, const SkillFile& file, SkillScope scope);
  Path file() const { return dir_path / SKILL_FILE; }
  /// The source under which its tools are registered.
  std::string tool_source() const { return "skill:" + name; }
};

bool is_skill_name(std::string_view name);
bool is_executable_skill(const Path& directory);
/// The skills directly below a root, by directory name; retired ones too.
std::vector<SkillMetadata> read_skills(const Path& root, SkillScope scope);
/// Who keeps the directory up to date; empty when that is the user.
std::string managed_owner(const Path& directory);
/// The regular files below the directory, relative to it and sorted, without the interpreter's
/// caches. Linked directories are not entered.
std::vector<Path> skill_files(const Path& directory);

}  // namespace qorvane::memory
