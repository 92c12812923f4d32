#include "memory/skills/shipped.hpp"

#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "memory/skills/skill_file.hpp"

namespace qorvane::memory {
namespace {

constexpr const char* seeded_marker = ".bundled-digest";

Path beside(const Path& copy, std::string_view purpose) {
  return copy.parent_path() / fmt::format(".{}.{}", copy.filename().native(), purpose);
}

/// Whether the copy is still some version that was shipped.
bool is_untouched(const Path& copy, const std::string& digest, const Path& shipped_root) {
  const std::string seeded = trim(try_read_bytes(copy / seeded_marker).value_or(""));
  if (!seeded.empty() && is_valid_utf8(seeded)) return seeded == digest;
  const Json history = foundation::load_json(shipped_root / ".shipped-digests.json");
  return has_item(history["skills"][copy.filename().native()].strings(), digest);
}

/// Staged, so that a crash never leaves half a skill, which would pass for the user's own edit.
void install(const Path& shipped, const Path& copy, const std::string& digest) {
  const Path staged = beside(copy, "upgrading");
  const Path old = beside(copy, "old");
  for (const Path& file : skill_files(shipped)) {
    make_dirs((staged / file).parent_path());
    const bool runs = (fs::status(shipped / file).permissions() & fs::perms::owner_exec) != fs::perms::none;
    write_bytes(staged / file, read_bytes(shipped / file), runs ? 0777 : 0666);
  }
  write_bytes(staged / seeded_marker, digest + "\n");
  if (entry_exists(copy)) rename_path(copy, old);
  rename_path(staged, copy);
  remove_tree(old);
}

/// True when it installed the skill.
bool seed(const Path& shipped) {
  const Path copy = foundation::skills_dir() / shipped.filename();
  const std::string digest = directory_digest(shipped);
  remove_tree(beside(copy, "upgrading"));
  remove_tree(beside(copy, "old"));
  if (entry_exists(copy)) {
    if (!is_dir(copy)) return false;
    const std::string present = directory_digest(copy);
    if (present == digest || !is_untouched(copy, present, shipped.parent_path())) return false;
  }
  install(shipped, copy, digest);
  return true;
}

}  // namespace

std::string directory_digest(const Path& directory) {
  std::string content;
  for (const Path& file : skill_files(directory)) {
    if (file != seeded_marker) content += file.native() + '\0' + read_bytes(directory / file) + '\0';
  }
  return sha256_hex(content);
}

Strings ensure_bundled_skills_installed(const Path& shipped_root) {
  // Two processes would share the staging directories.
  ScopeExit lock;
  best_effort([&] { lock = foundation::guard(foundation::skills_dir() / ".seed.lock", foundation::LockRank::claim); });
  Strings installed;
  for (const Path& shipped : list_dir(shipped_root)) {
    best_effort([&] {
      if (is_dir(shipped) && seed(shipped)) installed.push_back(shipped.filename());
    });
  }
  return installed;
}

}  // namespace qorvane::memory
