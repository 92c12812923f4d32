/*
 * Supplies hooks from two account files, a JSON list and a script whose functions are looked up by
 * kind. Both go through the approval status and are cached under a `Version`, so a changed file or
 * approval is noticed at the next call. `reload` empties both caches and fills them again at once.
 */
#include "extensions/hooks/files.hpp"

#include "base/data.hpp"
#include "base/locked.hpp"
#include "extensions/setup_marks.hpp"
#include "foundation/paths.hpp"
#include "safety/private_files.hpp"
#include "script/host.hpp"

namespace qorvane::extensions::hooks {
namespace {

namespace trust = safety::trust;
using foundation::AccountPath;

constexpr std::array hook_kinds{"pre_command", "post_command", "pre_tool", "post_tool", "on_error"};

/// What a hook file's verdict depends on: the file, and the approvals of this process and of others.
struct Version {
  std::optional<FileStamp> file;
  std::optional<FileStamp> approvals;
  uint64_t trust_generation = 0;

  static Version of(const Path& path) {
    return {file_stamp(path), file_stamp(foundation::account_path(AccountPath::trust_file)), trust::generation()};
  }
  bool operator==(const Version&) const = default;
};

struct CachedList {
  Version version;
  std::shared_ptr<const Json::Array> entries;
};
Locked<CachedList> cached_list;

/// While the file and the approvals stay as they were, a trigger hashes nothing.
struct CachedFunctions {
  // Has no value until the first load, so an empty cache matches no version.
  std::optional<Version> version;
  std::string sha256;
  std::map<std::string, script::Value, std::less<>> by_kind;
};
// Recursive because the script runs while the lock is held: a call back into `hook_functions` on
// the same thread would otherwise deadlock.
Locked<CachedFunctions, std::recursive_mutex> cached_functions;

bool would_run(const Json& entry) {
  return is_enabled(entry) && (entry["argv"].truthy() || entry["command"].truthy() || entry["exec"].truthy());
}

Json::Array read_list(const HookFile& file) {
  if (!foundation::ensure_private_file(file.path)) return {};
  const trust::ExtensionStatus status = file.status();
  const Json content = Json::parse_or_null(status.source);
  const Json::Array& entries = (content.is_object() ? content["hooks"] : content).items();
  // All or nothing: without approval, one enabled entry with something to run empties the whole
  // list, while a list with no such entry is returned as it is.
  return status.trusted || std::ranges::none_of(entries, would_run) ? entries : Json::Array{};
}

void write_examples(const Path& path) {
  best_effort("write the hooks template", [&] {
    make_dirs(path.parent_path(), 0700);
    write_atomic(path, data_text("templates/hooks.json"), {.mode = 0600, .sync = false});
  });
}

}  // namespace

trust::ExtensionStatus HookFile::status() const {
  if (!entry_exists(path)) return {.reason = "no " + path.filename().string()};
  return trust::extension_status("hooks", name, path);
}

bool HookFile::revoke() const { return trust::revoke_extension("hooks", name); }

// `status` and `revoke` pass this name on to identify the approval, so changing it would lose
// touch with approvals already given.
HookFile function_file() { return {"python", foundation::account_path(AccountPath::python_hooks_file)}; }

HookFile list_file() { return {"config", foundation::account_path(AccountPath::hooks_file)}; }

bool functions_skipped() { return stopped_a_start(function_file().path); }

bool is_enabled(const Json& entry) { return !entry.has("enabled") || entry["enabled"].truthy(); }

std::shared_ptr<const Json::Array> hook_list() {
  const HookFile file = list_file();
  const auto cache = cached_list.lock();
  // Taken before the file is read: a change during the read leaves an outdated version in the
  // cache, and the next call reads again.
  const Version version = Version::of(file.path);
  // A missing file never counts as a hit; the empty cache also has no file stamp, and its
  // `entries` is null.
  if (version.file && version == cache->version) return cache->entries;

  // The version predates the template, so this call still gives an empty list and the next one
  // reads the new file.
  if (!entry_exists(file.path)) write_examples(file.path);
  *cache = {version, std::make_shared<const Json::Array>(version.file ? read_list(file) : Json::Array{})};
  return cache->entries;
}

std::map<std::string, script::Value, std::less<>> hook_functions() {
  const HookFile file = function_file();
  if (!path_exists(file.path) || !foundation::ensure_private_file(file.path)) return {};
  // Checked ahead of the cache, so functions that are already loaded are withheld too.
  if (!safety::private_files::check_native_execution()) return {};
  const auto cache = cached_functions.lock();
  const Version version = Version::of(file.path);
  if (cache->version == version) return cache->by_kind;
  const trust::ExtensionStatus status = file.status();
  if (!status.trusted) {
    *cache = {.version = version};
    return {};
  }
  // Same content under a new stamp or approval state: the loaded functions are kept and the script
  // does not run a second time.
  if (cache->sha256 == status.sha256) {
    cache->version = version;
    return cache->by_kind;
  }
  *cache = {.version = version, .sha256 = status.sha256};
  // The cache already holds this hash with no functions, as it does after a script that throws, so
  // unchanged content is not tried again on each trigger.
  if (stopped_a_start(file.path)) return {};  // named at start
  best_effort("load the script hooks", [&] {
    const SetupMark mark(file.path, "hooks.py");
    // Runs the text held in the status, not a second read of the path, so a file replaced in
    // between is not what runs.
    const script::Value names = script::run_source({file.path, status.source});
    for (const char* kind : hook_kinds) {
      if (script::Value function = names.attr(kind); function.callable()) cache->by_kind[kind] = std::move(function);
    }
  });
  return cache->by_kind;
}

Loaded reload() {
  // Clearing drops the stored hash as well, so an approved script runs again even if its content
  // is unchanged.
  cached_list.set({});
  cached_functions.set({});
  Loaded loaded{.shell_hooks = hook_list()->size()};
  const auto functions = hook_functions();
  for (const char* kind : hook_kinds) {
    if (functions.contains(kind)) loaded.python_hooks.emplace_back(kind);
  }
  return loaded;
}

}  // namespace qorvane::extensions::hooks
