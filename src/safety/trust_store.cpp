/*
 * Keeps the hashes approved for project customization files, single files and extensions, and
 * answers whether what is on disk still matches them. Status queries hash the files first, then
 * compare with a store loaded afresh after the guard has looked at it. Every write goes through
 * one locked read-change-save routine, which also moves the change counter. An extension's or a
 * project's status carries the hashes it was computed from and is handed back to approve it, so
 * the approval covers what was shown even if a file has changed since.
 */
#include "safety/trust_store.hpp"

#include <fcntl.h>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"
#include "safety/store_guard.hpp"

namespace qorvane::safety::trust {
namespace {

constexpr std::string_view extension_approved = "approved hash matches";
// Counts the saves made by this process, on any thread; a write by another process does not move
// it.
std::atomic<uint64_t> changes;

Path store_path() { return foundation::account_path(foundation::AccountPath::trust_file); }

/// A file that is refused or malformed grants nothing.
Json load_store() {
  // Must come before the read: a widening change that the guard puts back would otherwise be read
  // here as an approval, and `put_all` would save it again along with its own record.
  store_guard::look();
  Json store = foundation::load_private_json(store_path());
  if (!store.has("version")) store.set("version", 1);
  // Gives callers an object to index and `put_all` one to write into, even when the store is
  // missing or a section has the wrong type.
  for (const auto* section : {"projects", "generated", "files", "extensions"}) {
    if (!store[section].is_object()) store.set(section, Json::object());
  }
  return store;
}

/// Stores each record of a section, or removes it when null, under one hold of the store. True when that changed
/// anything.
bool put_all(std::string_view section, const std::vector<std::pair<std::string, Json>>& records) {
  // Held from the load to the save, so that two writers cannot both start from the same store and
  // the later one drop the earlier one's record. The lock is a file of its own because the save
  // replaces the store.
  const auto lock = foundation::guard(store_path().replace_filename(".trust.lock"));
  Json store = load_store();
  bool changed = false;
  for (const auto& [key, record] : records) {
    // An absent record reads as null, so removing an unknown key counts as no change: nothing is
    // saved, the counter stays and a revocation returns false.
    if (store[section][key] == record) continue;
    if (record.is_null()) {
      store.slot(section).erase(key);
    } else {
      store.slot(section).set(key, record);
    }
    changed = true;
  }
  if (!changed) return false;
  // A link in its place is replaced, wherever it points.
  foundation::save_json_atomic(store_path(), store, {.mode = 0600, .account_independent = true});
  // Moved only after the save, so whoever sees a new count and reads again finds the new records.
  ++changes;
  return true;
}

bool put(std::string_view section, std::string_view key, const Json& record) {
  return put_all(section, {{std::string(key), record}});
}

/// Never through a link, and never waiting on a pipe. Throws OsError.
std::string read_source(const Path& path) {
  return read_all(open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK).get());
}

bool is_plain_file(const Path& path) { return !is_link(path) && is_file(path); }

Json to_json(const Hashes& hashes) { return Json::from_members({hashes.begin(), hashes.end()}); }

Path project_root(const Path& project_dir) {
  return real_path(project_dir.empty() ? foundation::live_cwd() : project_dir);
}

// A file that does not exist gets no entry, so the set of files is part of what is approved: with
// one file approved, adding the other later makes the maps differ and ends the trust.
Hashes current_hashes(const Path& root) {
  Hashes hashes;
  for (const auto name : {foundation::cwd_commands, foundation::cwd_loop}) {
    const Path file = root / foundation::project_dir_name / name;
    if (is_link(file)) throw ValueError("refusing executable symlink: " + file.string());
    if (is_file(file)) hashes.emplace(name, sha256_hex(read_source(file)));
  }
  return hashes;
}

std::string extension_key(std::string_view kind, std::string_view name) { return fmt::format("{}:{}", kind, name); }

/// Installed extensions: the same name may be installed in many places, each approved on its own.
constexpr std::string_view per_copy_kind = "runtime";

bool is_per_copy(std::string_view kind, const Path& entrypoint) { return kind == per_copy_kind && !entrypoint.empty(); }

// The path tells copies apart: "runtime:x@/a/x" and "runtime:x@/b/x" are two approvals, where the
// bare key "runtime:x" could hold one.
std::string copy_key(std::string_view kind, std::string_view name, const Path& realpath) {
  return fmt::format("{}:{}@{}", kind, name, realpath.native());
}

/// A record under the bare name, from before copies were told apart, for the copy at `realpath` alone.
Json legacy_record(const Json& store, std::string_view kind, std::string_view name, const Path& realpath) {
  const Json& record = store["extensions"][extension_key(kind, name)];
  return record["realpath"] == realpath.native() ? record : Json();
}

/// The record that speaks for one copy: its own, else a legacy one that names it.
Json copy_record(const Json& store, std::string_view kind, std::string_view name, const Path& realpath) {
  const Json& own = store["extensions"][copy_key(kind, name, realpath)];
  return own.is_null() ? legacy_record(store, kind, name, realpath) : own;
}

}  // namespace

ProjectStatus project_status(const Path& project_dir) {
  const Path root = project_root(project_dir);
  ProjectStatus status{.realpath = root, .hashed = true};
  try {
    status.hashes = current_hashes(root);
  } catch (const Error& error) {
    // `hashed` stays false here, which makes `trust_project` refuse this status with the same
    // reason.
    return {.reason = error.what(), .realpath = root};
  }
  const Json approval = load_store()["projects"][sha256_hex(root.native())];
  // The path is compared as well as the hashes, so a project with no customization files is still
  // untrusted until a record names it.
  status.trusted = approval["realpath"] == root.native() && approval["hashes"] == to_json(status.hashes);
  if (status.trusted) {
    status.reason = "approved hashes match";
  } else {
    status.reason =
        approval.truthy() ? "executable project customization changed since approval" : "project has not been trusted";
  }
  return status;
}

void trust_project(const ProjectStatus& shown) {
  if (!shown.hashed) throw ValueError(shown.reason);
  const std::string& root = shown.realpath.native();
  put("projects", sha256_hex(root),
      Json::object({{"realpath", root}, {"hashes", to_json(shown.hashes)}, {"trustedAt", unix_time()}}));
}

bool revoke_project(const Path& project_dir) {
  return put("projects", sha256_hex(project_root(project_dir).native()), {});
}

// Reads the file once and returns those same bytes as the source, so a caller that runs the
// returned source runs what was hashed, whatever happens to the file afterwards. The generated and
// single-file records are tried first, and the project's approval last.
Execution is_execution_allowed(const Path& path) try {
  if (is_link(path)) return {.reason = "executable customization is a symbolic link"};
  std::string source = read_source(path);
  const std::string hash = sha256_hex(source);
  const std::string real = real_path(path);
  const Json store = load_store();
  if (store["generated"][real] == hash) return {true, "generated default", std::move(source)};
  if (store["files"][real]["sha256"] == hash) return {true, "approved file hash", std::move(source)};

  // The project is two levels above the file: for /p/d/f it is /p.
  ProjectStatus project = project_status(absolute_path(path).parent_path().parent_path());
  if (!project.trusted) return {.reason = project.reason};
  // `project_status` read the files again, so its hash must equal that of the bytes held here. A
  // file name it does not hash yields an empty string, which never matches.
  if (project.hashes[path.filename()] != hash) return {.reason = "project is not trusted"};
  return {true, "trusted project hash", std::move(source)};
} catch (const OsError& error) {
  return {.reason = error.what()};
}

void record_generated_files(const std::vector<GeneratedFile>& files) {
  best_effort("trust a generated file", [&] {
    std::vector<std::pair<std::string, Json>> records;
    for (const GeneratedFile& file : files) {
      // Only a file that still holds exactly the generated content is recorded; one that was
      // edited gets no trust from here.
      if (is_plain_file(file.path) && read_source(file.path) == file.content)
        records.emplace_back(real_path(file.path).native(), sha256_hex(file.content));
    }
    // One call for the whole batch takes the lock once and moves the counter at most once.
    if (!records.empty()) put_all("generated", records);
  });
}

std::string trust_executable_file(const Path& path, std::string_view source) {
  if (!is_plain_file(path)) throw ValueError("refusing non-file or symbolic link: " + path.string());
  return trust_file_content(path, read_source(path), source);
}

// Hashes the content passed in, not the file, so if the file differs by now, the record does not
// match it. `source` is a label kept in the record.
std::string trust_file_content(const Path& path, std::string_view content, std::string_view source) {
  if (!is_plain_file(path)) throw ValueError("refusing non-file or symbolic link: " + path.string());
  std::string hash = sha256_hex(content);
  put("files", real_path(path).native(),
      Json::object({{"sha256", hash}, {"source", source}, {"trustedAt", unix_time()}}));
  return hash;
}

ExtensionStatus extension_status(std::string_view kind, std::string_view name, const Path& entrypoint,
                                 const std::vector<Path>& related_paths) {
  const bool per_copy = is_per_copy(kind, entrypoint);
  const std::string key = per_copy ? copy_key(kind, name, real_path(entrypoint)) : extension_key(kind, name);
  if (is_link(entrypoint)) return {.key = key, .reason = "entrypoint is a symbolic link"};
  ExtensionStatus status{.key = key, .realpath = real_path(entrypoint)};
  try {
    status.source = read_source(entrypoint);
    for (const Path& path : related_paths) {
      // A related file that is missing or a link is left out, so one that appears or disappears
      // after the approval changes the map and ends the trust.
      if (is_plain_file(path)) status.related_sources[real_path(path)] = read_source(path);
    }
  } catch (const OsError& error) {
    return {.key = key, .reason = error.what()};
  }
  status.sha256 = sha256_hex(status.source);
  for (const auto& [path, source] : status.related_sources) status.related[path] = sha256_hex(source);

  const Json store = load_store();
  const Json approval = per_copy ? copy_record(store, kind, name, status.realpath) : store["extensions"][key];
  status.trusted = approval["realpath"] == status.realpath.native() && approval["sha256"] == status.sha256 &&
                   Json::from_members(approval["related"].members()) == to_json(status.related);
  status.reason = status.trusted ? extension_approved : "extension hash is not approved";
  return status;
}

ExtensionStatus trust_extension(ExtensionStatus shown) {
  // A status that failed before hashing has no hash, and is refused with the reason it carries.
  if (shown.sha256.empty()) throw ValueError(or_default(shown.reason, "cannot hash extension"));
  put("extensions", shown.key,
      Json::object({{"realpath", shown.realpath.native()},
                    {"sha256", shown.sha256},
                    {"trustedAt", unix_time()},
                    {"related", to_json(shown.related)}}));
  shown.trusted = true;
  shown.reason = extension_approved;
  return shown;
}

bool revoke_extension(std::string_view kind, std::string_view name, const Path& entrypoint) {
  if (!is_per_copy(kind, entrypoint)) return put("extensions", extension_key(kind, name), {});
  const Path realpath = real_path(entrypoint);
  // Looked up before anything is removed. Both records must go: with only the copy's own removed,
  // `copy_record` would fall back to the legacy one and the copy would stay approved. A legacy
  // record that names another path is left alone.
  const bool legacy = !legacy_record(load_store(), kind, name, realpath).is_null();
  const bool own = put("extensions", copy_key(kind, name, realpath), {});
  return (legacy && put("extensions", extension_key(kind, name), {})) || own;
}

// Null when nothing is approved. The result can be given to `restore_extension` later, where null
// removes the record.
Json extension_approval(std::string_view kind, std::string_view name, const Path& entrypoint) {
  if (!is_per_copy(kind, entrypoint)) return load_store()["extensions"][extension_key(kind, name)];
  return copy_record(load_store(), kind, name, real_path(entrypoint));
}

void restore_extension(std::string_view kind, std::string_view name, const Json& approval, const Path& entrypoint) {
  if (!is_per_copy(kind, entrypoint)) {
    put("extensions", extension_key(kind, name), approval);
    return;
  }
  // The copy's own record says it all from now on: a legacy one for this copy would outlive a revocation.
  const Path realpath = real_path(entrypoint);
  if (!legacy_record(load_store(), kind, name, realpath).is_null()) put("extensions", extension_key(kind, name), {});
  put("extensions", copy_key(kind, name, realpath), approval);
}

// A caller can keep this number and compare it later to learn whether this process has saved the
// store in between.
uint64_t generation() { return changes; }

}  // namespace qorvane::safety::trust
