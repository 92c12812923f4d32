/*
 * Makes lab candidates live and takes such changes back. `activate_candidate` checks digest, test
 * and static check, backs up what is live, installs the candidate's own text and logs the change;
 * `switch_profile` does this for each candidate of a profile, and `rollback` undoes the latest
 * change that is not undone yet. Candidates, profiles and history are records of the lab, while
 * `remember` and `remembered` hold what this account itself approved, passed or activated. The
 * lab's lock must be recursive, since a switch activates candidates while it holds it.
 */
#include "labs/evolution/activation.hpp"

#include <cerrno>
#include <filesystem>
#include <map>

#include "base/hash.hpp"
#include "base/scope.hpp"
#include "extensions/extension_runtime.hpp"
#include "extensions/manager/manager.hpp"
#include "extensions/manifest.hpp"
#include "foundation/json_store.hpp"
#include "labs/evolution/runner.hpp"
#include "labs/evolution/store.hpp"
#include "safety/trust_store.hpp"

namespace qorvane::labs::evolution {
namespace {

namespace fs = std::filesystem;
namespace trust = safety::trust;
using extensions::ExtensionRuntime;

void copy_tree(const Path& from, const Path& to) {
  // `fs::copy` creates the last folder of the path only, so its parents must exist. Links inside
  // the tree are copied as links, not followed.
  make_dirs(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void copy_with_times(const Path& from, const Path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // Writing the copy gave it a new time, so the original's is set afterwards. A file that is
  // backed up and restored thus keeps its time.
  fs::last_write_time(to, fs::last_write_time(from));
}

/// A backup of a history entry, when it is one of this lab's own.
std::optional<Path> lab_backup(const Json& entry) {
  Path backup = absolute_path(entry["backup"].text());
  const std::string id = backup.filename().native();
  // The path was read from the history file, so it must have the form that an activation writes: a
  // valid id directly inside the backups folder.
  if (entry["backup"].text().empty() || !is_valid_id(id) || backup.parent_path() != absolute_path(backups_dir())) {
    return std::nullopt;
  }
  // A well-formed name may still be a link that leads out of the folder, and a rollback would copy
  // from there.
  if (is_link(backup) ||
      (is_dir(backups_dir()) && !is_within(real_path(backup.parent_path()), real_path(backups_dir())))) {
    return std::nullopt;
  }
  return backup;
}

/// Puts the approval of an extension's earlier copy back, when this account had one on record.
void reapprove_extension(const std::string& backup_id, const std::string& name) {
  const Json record = remembered("backup:" + backup_id);
  if (record["name"].text() == name && !record["approval"].is_null()) {
    extensions::restore_copy_approval(extensions_dir() / name, record["approval"]);
  } else {
    // Without a matching record the approval is withdrawn, so the restored copy does not inherit
    // the one given to the candidate it replaces.
    extensions::revoke_copy(extensions_dir() / name);
  }
}

/// Approves a restored legacy file only when it holds what this account had approved.
void reapprove_file(const std::string& backup_id, const Path& file, std::string_view source) {
  const Json record = remembered("backup:" + backup_id);
  const auto content = try_read_bytes(file);
  // The hash and the approval use the same bytes in memory, so a change of the file in between
  // cannot slip in. On a mismatch the file gets no approval here.
  if (content && !record["sha256"].text().empty() && sha256_hex(*content) == record["sha256"].text()) {
    trust::trust_file_content(file, *content, source);
  }
}

void append_history(Json entry) {
  // A later rollback names this id as its `target_id`, which is how `rollback` knows what is
  // already undone.
  Json complete = Json::object({{"id", random_hex(32)}});
  complete.merge(entry);
  complete.set("created_at", now_iso());
  // A rollback must find every change that was reported as made.
  if (!foundation::append_json_line(history_file(), complete, {.style = {.compact = true}, .sync = true}))
    throw OsError(EIO, history_file().native());
}

/// The entries that could be read; a torn line is skipped.
std::vector<Json> history() {
  std::vector<Json> entries;
  const auto text = read_text(history_file());
  if (!text) return entries;
  for (const std::string& line : split_lines(*text)) {
    if (Json entry = Json::parse_or_null(line); entry.is_object()) entries.push_back(std::move(entry));
  }
  return entries;
}

Json profile_map(const Json& profile) {
  return profile["extensions"].is_object() ? profile["extensions"] : Json::object();
}

/// The profile's extensions with their candidates, each name a safe one. A copy, so that a loop may hold it.
Json::Object profile_entries(const Json& profile) {
  Json::Object entries = profile["extensions"].members();
  std::erase_if(entries, [](const Json::Member& entry) { return !is_valid_id(entry.first); });
  return entries;
}

void set_status(const std::string& candidate_id, std::string_view status) {
  Json candidate = read_candidate(candidate_id);
  // A candidate whose record is gone is passed over, so its absence does not stop the change under
  // way.
  if (candidate.is_null() || candidate_id.empty()) return;
  candidate.set("status", status);
  write_candidate(candidate);
}

// ---- activation --------------------------------------------------------------------------------------

Outcome activate_extension(const Json& candidate, ExtensionRuntime* runtime, const std::string& backup_id,
                           Json& before) {
  const std::string id = candidate["id"].text();
  const std::string name = candidate["name"].text();
  const Path target = extensions_dir() / name;
  make_dirs(backups_dir());
  if (is_dir(target)) {
    // The approval has to be read before the install below replaces the copy it belongs to.
    // `reapprove_extension` looks it up under the same key.
    remember("backup:" + backup_id, Json::object({{"name", name}, {"approval", extensions::copy_approval(target)}}));
    // For an extension that was not installed before, no folder of this id is made.
    // `undo_activation` reads that absence as "new" and removes the extension without restoring
    // anything.
    copy_tree(target, backups_dir() / backup_id);
  }
  // Installed from the candidate's own text, as its digest was checked: no folder stands between the two.
  std::vector<std::pair<std::string, std::string>> files;
  for (const Json& file : candidate["files"].items()) files.emplace_back(file["path"].text(), file["content"].text());
  extensions::ExtensionManager manager(runtime);
  const extensions::InstallResult installed =
      manager.install_package(extensions::package_of(files),
                              {.trusted_by = std::string(lab_tier), .source_label = "evolution:" + id, .force = true});
  if (!installed.ok) {
    constexpr std::string_view rolled_back = "Extension failed to load and was rolled back: ";
    // The case is told by the wording of the message, so this prefix must match the manager's.
    // With it, "...rolled back: no entry point" is reported as "Activation rolled back: no entry
    // point".
    if (installed.message.starts_with(rolled_back)) {
      return Outcome::failure("Activation rolled back: " + installed.message.substr(rolled_back.size()));
    }
    return Outcome::failure("Activation failed: " + installed.message);
  }
  Json profile = get_active_profile();
  // Taken after the install succeeded but before the profile changes; the history entry stores it,
  // and a rollback puts this whole map back.
  before = profile_map(profile);
  // If the profile maps the name to candidate "a" and "b" goes live, "a" becomes SUPERSEDED.
  // Activating "a" again leaves its status alone.
  if (const std::string previous = before[name].text(); !previous.empty() && previous != id) {
    set_status(previous, "SUPERSEDED");
  }
  profile.slot("extensions").set(name, id);
  write_profile(profile);
  return Outcome::success();
}

Outcome activate_legacy(const Json& candidate, const std::string& backup_id) {
  const Path target = legacy_target(candidate["target_type"].text());
  const Path backup = backups_dir() / backup_id;
  make_dirs(backup);
  if (is_file(target)) {
    // The hash is noted only for a file that may run now. Without it, `reapprove_file` brings the
    // content back but gives it no approval.
    if (trust::is_execution_allowed(target).allowed) {
      remember("backup:" + backup_id, Json::object({{"sha256", sha256_hex(read_bytes(target))}}));
    }
    copy_with_times(target, backup / target.filename());
  }
  // Staged in the target's own folder, so that the rename stays within one file system and readers
  // see either the old file or the new one, never a part. The random part keeps two stagings
  // apart.
  const Path staged = target.parent_path() / fmt::format(".{}.{}.tmp", target.filename().native(), random_hex(32));
  make_dirs(target.parent_path());
  const std::string content = candidate["files"][0]["content"].text();
  write_bytes(staged, content, 0600);
  try {
    rename_path(staged, target);
  } catch (...) {
    // A failed rename must not leave the staged file behind.
    remove_file(staged);
    throw;
  }
  try {
    // What is approved is what was written: the file is the project's, which another process may rewrite.
    trust::trust_file_content(target, content, "evolution:" + candidate["id"].text());
  } catch (...) {
    // The swap happened: the earlier file comes back, approved only if it was.
    if (is_file(backup / target.filename())) {
      copy_with_times(backup / target.filename(), target);
      reapprove_file(backup_id, target, "evolution:activation-rollback");
    } else {
      // There was no earlier file, so undoing the swap means having none again.
      remove_file(target);
    }
    throw;
  }
  return Outcome::success();
}

// ---- rollback ----------------------------------------------------------------------------------------

Outcome undo_activation(const Json& entry, ExtensionRuntime* runtime) {
  const std::string name = entry["name"].text();
  const std::optional<Path> backup = lab_backup(entry);
  // Tested before anything is touched. `rollback` recognizes this exact message as "nothing was
  // changed" and then logs no entry, so the wording must stay the same in all three places.
  if (!is_valid_id(name) || !backup) return Outcome::failure("Evolution backup is missing.");
  const std::string backup_id = backup->filename().native();
  if (entry["target_type"].text() != "extension") {
    const Path target = legacy_target(entry["target_type"].text());
    if (!is_file(*backup / target.filename())) return Outcome::failure("Evolution backup is missing.");
    copy_with_times(*backup / target.filename(), target);
    reapprove_file(backup_id, target, "evolution:rollback");
    return Outcome::success();
  }
  // Unloaded while its files are still there; the tree is removed next.
  if (runtime) runtime->unload(name);
  const Path target = extensions_dir() / name;
  remove_tree(target);
  Outcome loaded = Outcome::success();
  if (is_dir(*backup)) {
    copy_tree(*backup, target);
    // The approval is settled before the load, so that the runtime meets the earlier copy in its
    // earlier standing.
    reapprove_extension(backup_id, name);
    if (runtime) loaded = runtime->load(name);
  } else {
    extensions::revoke_copy(target);
  }
  Json profile = get_active_profile();
  Json before = entry["before"].is_object() ? entry["before"] : Json::object();
  // The map comes from the history file, so names that are not valid ids are dropped before it
  // replaces the profile's whole map.
  std::erase_if(before.mutable_members(), [](const Json::Member& member) { return !is_valid_id(member.first); });
  profile.set("extensions", before);
  write_profile(profile);
  // Reported only now: files and profile are already back, so the undo stands even though the
  // extension did not load.
  if (!loaded) return Outcome::failure(fmt::format("Extension {} did not load: {}", name, loaded.message));
  return Outcome::success();
}

void reload_everything(ExtensionRuntime* runtime) {
  if (!runtime) return;
  runtime->load_installed();
  load_active_extensions(*runtime);
}

/// Activates each candidate of the profile again, with force, but only what this account activated before.
Outcome reactivate_profile(const Json& profile, ExtensionRuntime* runtime) {
  for (const auto& [name, id] : profile_entries(profile)) {
    const Json candidate = read_candidate(id.text());
    const std::string digest = candidate.is_null() ? std::string() : candidate_digest(candidate);
    // Stands in for the test that `force` skips below. The key holds the digest, so a candidate
    // edited since its activation does not count as activated.
    if (candidate.is_null() || !remembered("activated:" + digest).truthy()) {
      return Outcome::failure(fmt::format("{} was never activated here as it stands", id.text()));
    }
    // No history is kept for these, as they are steps of a switch or a rollback, which is logged
    // as one change.
    if (Outcome done = activate_candidate(id.text(), runtime, true, false, digest); !done) return done;
  }
  return Outcome::success();
}

}  // namespace

Outcome activate_candidate(const std::string& id, ExtensionRuntime* runtime, bool force, bool record_history,
                           const std::string& approved_digest) {
  // Taken again when a switch or a rollback calls in here with the lock already held.
  const LabGuard guard(lab_lock());
  Json candidate = read_candidate(id);
  if (candidate.is_null() || id.empty()) return Outcome::failure(fmt::format("Candidate {} not found.", id));
  const std::string digest = candidate_digest(candidate);
  // An empty digest means that the caller holds the candidate to no earlier showing.
  if (!approved_digest.empty() && digest != approved_digest) {
    return Outcome::failure(fmt::format(
        "Activation refused: candidate {} changed after it was shown (SHA-256 {} is now {}); review it again.", id,
        approved_digest, digest));
  }
  // `force` waives only this test; the digest, the name and the static check still count.
  if (!force && !has_current_pass(candidate)) {
    return Outcome::failure("Candidate needs a passing test for its current SHA-256.");
  }
  const std::string type = candidate["target_type"].text();
  if (!is_valid_id(candidate["name"].text()) || !static_check(candidate).ok) {
    return Outcome::failure("Activation failed: the candidate no longer passes its static check");
  }
  try {
    const std::string backup_id = new_id("backup");
    Json before = Json::object();
    if (type == "extension") {
      // A refused install ends here, before the candidate's status, its branch or the history are
      // touched.
      if (Outcome done = activate_extension(candidate, runtime, backup_id, before); !done) return done;
    } else {
      // Signals failure by throwing, which the handler below turns into an outcome. `before` stays
      // empty, since a legacy file is in no profile.
      activate_legacy(candidate, backup_id);
    }
    // Noted only once the content is live; `reactivate_profile` later relies on this mark.
    remember("activated:" + digest, true);
    candidate.set("status", "ACTIVE").set("candidate_sha256", digest);
    write_candidate(candidate);
    update_branch(candidate["branch_id"].text(), Json::object({{"status", "ACTIVE"}}));
    // A switch leaves this out: otherwise a rollback after it would find one change per candidate
    // instead of the switch.
    if (record_history) {
      append_history(Json::object({{"action", "activate"},
                                   {"candidate_id", id},
                                   {"target_type", type},
                                   {"name", candidate["name"]},
                                   {"backup", (backups_dir() / backup_id).native()},
                                   {"before", before}}));
    }
  } catch (const std::exception& error) {
    return Outcome::failure(fmt::format("Activation failed: {}", error.what()));
  }
  return Outcome::success(fmt::format("Candidate {} activated and hot-reloaded.", id));
}

std::vector<ProfileCandidate> candidates_of(const Json& profile) {
  std::vector<ProfileCandidate> found;
  for (const auto& [extension, id] : profile_entries(profile)) {
    const Json candidate = read_candidate(id.text());
    // A missing candidate is listed with an empty digest, so that its loss also shows as a
    // difference from what was shown.
    found.push_back({.extension = extension,
                     .candidate_id = id.text(),
                     .digest = candidate.is_null() ? std::string() : candidate_digest(candidate)});
  }
  return found;
}

std::optional<std::vector<ProfileCandidate>> profile_candidates(const std::string& name) {
  // The default profile is there before anything wrote it, as the lab falls back to it.
  if (name == "default") ensure_default_profile();
  const Json profile = is_valid_id(name) ? read_record(profiles_dir() / (name + ".json")) : Json();
  if (profile.is_null()) return std::nullopt;
  return candidates_of(profile);
}

Outcome switch_profile(const std::string& name, ExtensionRuntime* runtime,
                       const std::optional<std::vector<ProfileCandidate>>& shown) {
  if (name == "default") ensure_default_profile();
  if (!is_valid_id(name) || read_record(profiles_dir() / (name + ".json")).is_null()) {
    return Outcome::failure(fmt::format("Profile {} not found.", name));
  }
  // This one copy supplies both the candidates checked and those activated, so a later edit of the
  // profile file cannot add one in between.
  const Json profile = read_record(profiles_dir() / (name + ".json"));
  const auto unlike_shown = [&](const std::vector<ProfileCandidate>& found) { return shown && found != *shown; };
  const auto refused = [&] {
    return Outcome::failure(fmt::format(
        "Profile switch refused: profile {} or one of its candidates changed after it was shown; review it again.",
        name));
  };
  // Compared before the tests are looked at, so a changed profile is reported as changed rather
  // than as lacking a test. Without `shown` there is nothing to compare.
  if (unlike_shown(candidates_of(profile))) return refused();
  std::vector<ProfileCandidate> passing;
  std::map<std::string, std::string> passed;  ///< the digest of each candidate as it passed here
  for (const auto& [extension, id] : profile_entries(profile)) {
    const Json candidate = read_candidate(id.text());
    // A passing run on record in the project is not enough: it must have passed here.
    if (candidate.is_null() || !has_current_pass(candidate) ||
        !remembered("passed:" + candidate_digest(candidate)).truthy()) {
      return Outcome::failure("Profile candidate is missing a current passing test: " + id.text());
    }
    // The activation below reads the candidate afresh and refuses it if its digest is no longer
    // this one.
    passed[id.text()] = candidate_digest(candidate);
    passing.push_back({.extension = extension, .candidate_id = id.text(), .digest = passed[id.text()]});
  }
  // Each activation below installs only the digest that passed here, which is the one shown.
  if (unlike_shown(passing)) return refused();
  const LabGuard guard(lab_lock());
  Json state = read_state();
  const std::string previous = or_default(state["active_profile"].text(), "default");
  // Works on the profile still active, so it has to come before the state names the new one.
  for (const auto& [extension, id] : profile_entries(get_active_profile())) {
    if (runtime) runtime->unload(extension);
  }
  // Must be written before the loop: `activate_extension` enters each candidate in whichever
  // profile is active, and would otherwise alter the old one.
  state.set("active_profile", name);
  write_state(state);
  for (const auto& [extension, id] : profile_entries(profile)) {
    if (Outcome done = activate_candidate(id.text(), runtime, false, false, passed[id.text()]); !done) {
      // The old profile becomes active first, then its candidates are installed over those already
      // switched. The outcome of that is not returned, as the caller is told why the switch
      // failed.
      state.set("active_profile", previous);
      write_state(state);
      reactivate_profile(get_active_profile(), runtime);
      reload_everything(runtime);
      return Outcome::failure("Profile switch failed: " + done.message);
    }
  }
  reload_everything(runtime);
  // One entry covers the whole switch; `before_profile` is where a rollback returns to.
  append_history(Json::object({{"action", "switch"}, {"before_profile", previous}, {"after_profile", name}}));
  return Outcome::success(fmt::format("Evolution profile {} selected and hot-reloaded.", name));
}

Outcome disable_extension(const std::string& name, ExtensionRuntime* runtime) {
  const LabGuard guard(lab_lock());
  Json profile = get_active_profile();
  const Json before = profile_map(profile);
  // Disabling what is not active succeeds without a history entry, so it leaves nothing for a
  // rollback to undo.
  if (!before.has(name)) return Outcome::success(fmt::format("Extension {} is not active.", name));
  // Only the profile forgets the extension. Its files stay, which is why a rollback can load it by
  // name without a backup.
  profile.slot("extensions").erase(name);
  write_profile(profile);
  if (runtime) runtime->unload(name);
  set_status(before[name].text(), "DISABLED");
  append_history(Json::object({{"action", "disable"}, {"name", name}, {"before", before}}));
  return Outcome::success(fmt::format("Extension {} disabled.", name));
}

Outcome rollback(ExtensionRuntime* runtime) {
  const LabGuard guard(lab_lock());
  const std::vector<Json> entries = history();
  if (entries.empty()) return Outcome::failure("No Evolution Lab activation history.");
  // Entries are never removed, so each rollback names the change it undid. After changes A and B
  // and a rollback of B, this set holds B, and the next rollback picks A.
  std::set<std::string> undone;
  for (const Json& entry : entries) {
    if (entry["action"].text() == "rollback") undone.insert(entry["target_id"].text());
  }
  const Json* change = nullptr;
  for (const Json& entry : entries) {
    // No early exit: the last entry that fits wins, which is the latest change. A rollback cannot
    // itself be rolled back.
    if (entry["action"].text() != "rollback" && !undone.contains(entry["id"].text())) change = &entry;
  }
  if (!change) return Outcome::failure("No Evolution Lab change to roll back.");
  const std::string action = (*change)["action"].text();
  Outcome outcome = Outcome::success();
  if (action == "switch") {
    const std::string previous = or_default((*change)["before_profile"].text(), "default");
    const Json profile = is_valid_id(previous) ? read_record(profiles_dir() / (previous + ".json")) : Json();
    // Checked before anything is unloaded, so a missing profile leaves the present one running.
    if (profile.is_null()) return Outcome::failure(fmt::format("Previous profile {} is missing.", previous));
    for (const auto& [extension, id] : profile_entries(get_active_profile())) {
      if (runtime) runtime->unload(extension);
    }
    Json state = read_state();
    state.set("active_profile", previous);
    // Active before its candidates are installed again, since each activation writes to the active
    // profile.
    write_state(state);
    outcome = reactivate_profile(profile, runtime);
    reload_everything(runtime);
    // No entry is logged here, so the switch still counts as not undone and the next rollback
    // tries it again.
    if (!outcome) return Outcome::failure("Profile rollback failed: " + outcome.message);
  } else if (action == "disable") {
    const std::string name = (*change)["name"].text();
    Json before = (*change)["before"].is_object() ? (*change)["before"] : Json::object();
    std::erase_if(before.mutable_members(), [](const Json::Member& member) { return !is_valid_id(member.first); });
    Json profile = get_active_profile();
    // The earlier map returns as a whole, which brings back the candidate id that was active under
    // this name.
    profile.set("extensions", before);
    write_profile(profile);
    if (runtime && is_valid_id(name)) {
      if (const Outcome loaded = runtime->load(name); !loaded) {
        outcome = Outcome::failure(fmt::format("Extension {} did not load: {}", name, loaded.message));
      }
    }
    set_status(before[name].text(), "ACTIVE");
  } else if (action == "activate") {
    outcome = undo_activation(*change, runtime);
    // With this message nothing was changed, so nothing may be logged as undone. Other failures
    // come after the earlier state was restored and are logged below.
    if (!outcome && outcome.message == "Evolution backup is missing.") return outcome;
  } else {
    return Outcome::failure("No Evolution Lab change to roll back.");
  }
  // Logged even when a load failed: the change itself is undone, and without the entry the next
  // rollback would pick it again.
  append_history(Json::object({{"action", "rollback"}, {"target_id", (*change)["id"]}}));
  if (!outcome) return Outcome::failure("Rolled back, but " + outcome.message);
  return Outcome::success("Latest Evolution Lab change rolled back and hot-reloaded.");
}

std::vector<LoadRow> load_active_extensions(ExtensionRuntime& runtime) {
  std::vector<LoadRow> rows;
  if (!is_dir(project_root())) return rows;
  Json map = profile_map(get_active_profile());
  Strings names = map.keys();
  // Sorted, so the load order does not depend on how the profile lists the names.
  std::ranges::sort(names);
  for (const std::string& name : names) {
    // A failed load becomes a row of its own and does not keep the others from loading.
    if (is_valid_id(name)) rows.push_back({name, runtime.load(name)});
  }
  return rows;
}

// Compares each ACTIVE candidate with what is live and corrects the status where they differ. It
// changes records only; the live files stay as they are.
void reconcile_workspace() {
  if (!is_dir(candidates_dir())) return;
  for (Json candidate : list_candidates()) {
    if (candidate["status"].text() != "ACTIVE") continue;
    const std::string type = candidate["target_type"].text();
    bool matches = true;
    if (type == "extension") {
      const Path directory = extensions_dir() / candidate["name"].text();
      // The candidate's own files decide: one that is missing or differs is a mismatch, while
      // further files in the folder are not looked at.
      for (const Json& file : candidate["files"].items()) {
        const auto live = try_read_bytes(directory / file["path"].text());
        if (!live) {
          matches = false;
        } else if (file["path"].text() == "extension.json") {
          Json shown = Json::parse_or_null(*live);
          // The live manifest may carry an `install` member that is no part of the comparison.
          // Both sides are compared as parsed JSON, so spacing does not count either.
          if (shown.is_object()) shown.erase("install");
          matches = matches && shown == Json::parse_or_null(file["content"].text());
        } else {
          matches = matches && *live == file["content"].text();
        }
      }
    } else {
      const auto live = try_read_bytes(legacy_target(type));
      // A legacy candidate is judged by its first file alone, byte for byte; a live file that
      // cannot be read counts as a mismatch.
      matches = live && *live == candidate["files"][0]["content"].text();
    }
    if (!matches) {
      candidate.set("status", type == "extension" ? "DRIFTED" : "RESET_BY_RELOAD");
      write_candidate(candidate);
    }
  }
}

}  // namespace qorvane::labs::evolution
