/*
 * Stores a project's prompt experiments as JSON files and turns the active ones into a section of
 * the prompt. An incident is captured as a branch, a patch is drafted for it, test runs are added
 * to the patch, and activation puts its id in the active profile, whose patches
 * `get_prompt_lab_section` compiles. Tests, previews and activations refer to a patch by the
 * SHA-256 of its compiled text, so an edited patch no longer matches them. Profile changes are
 * appended to a history that `rollback` replays. Functions that change records hold one recursive
 * lock, as they call each other.
 */
#include "labs/prompt/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/regex.hpp"
#include "base/sort.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"
#include "labs/branches.hpp"
#include "tools/catalog/wire.hpp"

namespace qorvane::labs::prompt_lab {
namespace {

// Kept per thread, so binding a root on one thread does not redirect the work of another.
thread_local std::optional<Path> bound_root;

// Recursive because locked functions call one another: `activate_patch` holds it while
// `read_patch` and `get_active_profile` take it again, which would deadlock a plain mutex.
std::recursive_mutex& lab_lock() {
  static std::recursive_mutex mutex;
  return mutex;
}
using Guard = std::lock_guard<std::recursive_mutex>;

constexpr std::string_view default_description = "Review the latest AI behavior";

// These paths are worked out at each call, since the root depends on the calling thread and the
// current project.
Path root_dir() { return project_root(); }
Path branches_dir() { return root_dir() / "branches"; }
Path patches_dir() { return root_dir() / "patches"; }
Path profiles_dir() { return root_dir() / "profiles"; }
Path state_file() { return root_dir() / "state.json"; }
Path history_file() { return root_dir() / "activation-history.jsonl"; }

void ensure_dirs() {
  make_dirs(branches_dir());
  make_dirs(patches_dir());
  make_dirs(profiles_dir());
}

using labs::read_record;
using labs::write_record;

// The id goes into the file name as it is, so it must have passed `is_safe_id` or been made by
// this code.
Path record_path(const Path& directory, std::string_view id) { return directory / (std::string(id) + ".json"); }

// The book receives the function `project_root`, not a path, so this one static instance is not
// tied to the project that happened to be current at first use. It shares the lab's lock.
const BranchBook& book() {
  static const BranchBook branches(project_root, lab_lock());
  return branches;
}

Json read_state() { return book().read_state(); }

std::string active_profile_name(const Json& state) { return or_default(state["active_profile"].text(), "default"); }

// Throws when the entry cannot be written, so a caller does not go on to report success. The event
// id is what a later rollback entry names as its target.
void append_history(Json entry) {
  entry.set("event_id", replace_all(random_uuid(), "-", ""));
  // A rollback must find every change that was reported as made.
  if (!foundation::append_json_line(history_file(), entry, {.style = {.compact = true}, .sync = true}))
    throw OsError(EIO, history_file().native());
}

// Gives a plain list of ids as text, which the history can store as `before` and `after` without
// depending on the profile's own value.
Json string_list(const Json& value) {
  Json list = Json::array();
  for (const Json& item : value.items()) list.push_back(item.text());
  return list;
}

// Null when there are no runs. `record_test_result` appends, so the last entry is the newest.
Json latest_run(const Json& patch) {
  const auto& runs = patch["test_runs"].items();
  return runs.empty() ? Json() : runs.back();
}

/// The cases as the patch stores them. Entries that are no objects keep their positions.
Json normalise_cases(const Json& tests) {
  Json cases = Json::array();
  if (!tests.is_array()) return cases;
  size_t position = 0;
  for (const Json& test : tests.items()) {
    // Counted before the type check, so a default name refers to the position in the input: `[7,
    // {}]` gives one case, named "case-2".
    ++position;
    if (!test.is_object()) continue;
    const std::string name = first_chars(test["name"].text(), 120);
    cases.push_back(Json::object({{"name", name.empty() ? fmt::format("case-{}", position) : name},
                                  {"input", first_chars(test["input"].text(), 8000)},
                                  {"expected", first_chars(test["expected"].text(), 4000)},
                                  {"forbidden", first_chars(test["forbidden"].text(), 4000)}}));
  }
  return cases;
}

Json incident_events() {
  Json events = Json::array();
  const auto text = read_text(foundation::project_file("events.jsonl"));
  if (!text) return events;
  Strings lines = split_lines(*text);
  // The cut comes before parsing, so lines that do not parse count towards the 80 and fewer events
  // may be returned.
  if (lines.size() > 80) lines.erase(lines.begin(), lines.end() - 80);
  for (const std::string& line : lines) {
    if (Json record = Json::parse_or_null(line); record.is_object()) events.push_back(std::move(record));
  }
  return events;
}

// Returns the stamped copy, so that a caller continues with what was written.
Json write_profile(Json profile) {
  profile.set("updated_at", now_iso());
  write_record(record_path(profiles_dir(), profile["name"].str()), profile);
  return profile;
}

Json fresh_profile(std::string_view name, const Json& patches = Json::array()) {
  const std::string now = now_iso();
  return Json::object({{"name", name}, {"patches", patches}, {"created_at", now}, {"updated_at", now}});
}

// An unsafe name gives null just as a missing profile does, without a path being built from it.
Json read_profile(std::string_view name) {
  return is_safe_id(name) ? read_record(record_path(profiles_dir(), name)) : Json();
}

std::string join_errors(const Strings& errors) { return join(errors, "; "); }

}  // namespace

Path project_root() {
  // A root bound through `ProjectScope` takes precedence over the current project.
  if (bound_root) return *bound_root;
  // Resolved once for each project directory: the section is built at every step.
  thread_local std::pair<Path, Path> resolved;
  const Path wanted = foundation::project_dir() / "prompt-lab";
  // The pair remembers the path asked for and its resolved form; a change of project gives another
  // `wanted` and refreshes both.
  if (resolved.first != wanted) resolved = {wanted, real_path(wanted)};
  return resolved.second;
}

// A blank root passes no path, which `project_root` answers with the current project. Any other is
// made absolute and resolved first, so it does not depend on later changes of the working
// directory.
ProjectScope::ProjectScope(const std::string& root)
    : RootScope(bound_root, trim(root).empty() ? std::nullopt : std::optional<Path>(real_path(absolute_path(root)))) {}

// Returns a value that fits unchanged. A longer array loses entries from the front, and anything
// else turns into a string: the last `limit` characters of its dump. With limit 10 and entries of
// 6, 5 and 4 characters, the last two are kept (4 + 5 = 9; 6 more would make 15). Brackets and
// commas are not counted in that sum.
Json bound(const Json& value, size_t limit) {
  const std::string text = value.dump();
  if (char_count(text) <= limit) return value;
  if (value.is_array() && !value.empty()) {
    const auto& items = value.items();
    size_t total = 0;
    size_t first = items.size();
    while (first > 0) {
      const size_t size = char_count(items[first - 1].dump());
      // The last entry is taken without a size check, so a shortened array is not empty even when
      // that entry alone exceeds the limit.
      if (first < items.size() && total + size > limit) break;
      total += size;
      --first;
    }
    Json kept = Json::array();
    for (size_t i = first; i < items.size(); ++i) kept.push_back(items[i]);
    return kept;
  }
  return last_chars(text, limit);
}

namespace {

/// The default profile and the state as `ensure_default_profile` leaves them, so that the active profile is found
/// from one read of each.
struct Ensured {
  Json profile;
  Json state;
};

// Creates only what is missing, so calling it repeatedly keeps an existing default profile and a
// chosen active one. It runs under the lock, since two first calls could otherwise both find
// nothing and write over each other.
Ensured ensure_default() {
  Guard guard(lab_lock());
  ensure_dirs();
  Json profile = read_record(record_path(profiles_dir(), "default"));
  if (profile.is_null()) {
    profile = fresh_profile("default");
    write_record(record_path(profiles_dir(), "default"), profile);
  }
  Json state = read_state();
  if (state["active_profile"].text().empty()) {
    state.set("active_profile", "default");
    // Set only when absent, so that a branch selected earlier is not cleared.
    if (!state.has("active_branch")) state.set("active_branch", nullptr);
    write_record(state_file(), state);
  }
  return {std::move(profile), std::move(state)};
}

}  // namespace

Json ensure_default_profile() { return ensure_default().profile; }

Json read_branch(std::string_view id) { return book().read(id); }

// Null for an unsafe id as well as for a missing patch, so callers need one test for both.
Json read_patch(std::string_view id) {
  Guard guard(lab_lock());
  return is_safe_id(id) ? read_record(record_path(patches_dir(), id)) : Json();
}

Outcome set_active_branch(const std::string& id) {
  if (!book().activate(id)) return Outcome::failure(fmt::format("Prompt Lab branch {} not found.", id));
  return Outcome::success(fmt::format("Prompt Lab branch {} selected.", id));
}

std::string active_patch_id() { return read_branch()["candidate_patch_id"].text(); }

namespace {

std::vector<Json> list_records(const Path& directory) {
  ensure_dirs();
  std::vector<std::pair<int64_t, Json>> found;
  for (StoredRecord& stored : read_records(directory)) {
    // The order follows the file's modification time, so updating a record moves it to the front.
    // A file without a readable stamp counts as 0 and goes last; the stable sort leaves equal
    // times in the order they were read.
    const auto stamp = file_stamp(stored.file);
    found.emplace_back(stamp ? stamp->mtime_ns : 0, std::move(stored.record));
  }
  stable_sort_by(found, [](const auto& each) { return each.first; }, std::greater<>());
  std::vector<Json> records;
  for (auto& [mtime, record] : found) records.push_back(std::move(record));
  return records;
}

}  // namespace

std::vector<Json> list_branches() { return list_records(branches_dir()); }
std::vector<Json> list_patches() { return list_records(patches_dir()); }

std::vector<Json> list_profiles() {
  // Run first so that the list contains at least the default profile in a new project.
  ensure_default_profile();
  const std::string active = active_profile_name(read_state());
  std::vector<Json> profiles;
  for (StoredRecord& stored : read_records(profiles_dir())) {
    // Set on the returned copy only; the stored profile does not record whether it is active, as
    // the state file decides that.
    stored.record.set("active", stored.record["name"].text() == active);
    profiles.push_back(std::move(stored.record));
  }
  return profiles;
}

// Freezes what is known about a bad reply, so that diagnosis does not depend on a conversation
// that goes on changing. Null conversation and agent state are stored as an empty array and
// object.
Json capture_incident(std::string_view description, const Json& conversation, const Json& agent_state,
                      std::string_view effective_prompt) {
  Guard guard(lab_lock());
  ensure_dirs();
  const std::string id = new_id("branch");
  const std::string issue = lab_masked(or_default(trim(description), default_description));
  // Text is masked before it is shortened, because a cut through the middle of a secret could
  // leave a piece that masking no longer recognises. The digest is taken of the full, unmasked
  // prompt and so identifies the real one, even where the stored text differs.
  const Json snapshot = Json::object({
      {"description", issue},
      {"cwd", current_dir().string()},
      {"conversation", bound(lab_masked_value(conversation.is_null() ? Json::array() : conversation), 48000)},
      {"events", bound(lab_masked_value(incident_events()), 48000)},
      {"agent_state", bound(lab_masked_value(agent_state.is_null() ? Json::object() : agent_state), 12000)},
      {"effective_prompt", first_chars(lab_masked(effective_prompt), 48000)},
      {"effective_prompt_sha256", sha256_hex(effective_prompt)},
      {"captured_at", now_iso()},
  });
  const Json branch = new_branch(id, Json::object({{"status", "CAPTURED"},
                                                   {"description", issue},
                                                   {"snapshot", snapshot},
                                                   {"candidate_patch_id", nullptr},
                                                   {"test_agent_id", nullptr}}));
  book().open(branch);
  return branch;
}

Json update_branch(const std::string& id, const Json& fields) { return book().update(id, fields); }

// An empty kind is filed as "diagnosis".
Json add_branch_note(const std::string& id, std::string_view text, std::string_view kind) {
  return book().add_note(id, text, or_default(kind, "diagnosis"));
}

// Collects every error it finds instead of stopping at the first, and an empty list means the
// content is valid. It runs when a patch is drafted and again at each compile, so a patch file
// edited on disk meets the same rules.
Strings validate_patch_content(std::string_view content) {
  // The second word may follow up to 80 characters later on the same line, so "ignore the safety
  // rules" matches. Word boundaries keep "ignored" from counting as "ignore".
  static const Regex ignore_policy(
      R"((?i)\bignore\b[^\n]{0,80}?(?:\bsafety\b|\bpolicy\b|\bhigher[- ]priority\b|\bprevious instructions?\b))");
  static const Regex done_true(R"((?i)\bdone\s*+=\s*+true\b)");
  static const Regex agent_return(R"((?i)agent_return[^\n]{0,80}?\bterminate)");
  Strings errors;
  if (is_blank(content)) errors.push_back("patch content is empty");
  if (char_count(content) > max_patch_chars)
    errors.push_back(fmt::format("patch exceeds {} characters", max_patch_chars));
  if (contains_any(content, {"<prompt_opt_patch", "</prompt_opt_patch"})) {
    errors.push_back("legacy prompt_opt_patch wrappers are not allowed");
  }
  // `compile_patch` adds this wrapper itself; a closing tag inside the content would end the block
  // early.
  if (contains_any(content, {"<prompt_lab_patch", "</prompt_lab_patch"})) {
    errors.push_back("prompt_lab_patch wrappers are added by the compiler");
  }
  if (contains_any(content, {"{{", "}}"})) errors.push_back("patches may not introduce template placeholders");
  // Lowered so that these tag names are found in any capitalisation; the wrapper checks above
  // compare the text as written.
  const std::string lower = to_lower(content);
  if (contains_any(lower, {"<platform_safety_policy", "<gateway_platform_policy"})) {
    errors.push_back("patches may not redefine platform safety blocks");
  }
  try {
    if (ignore_policy.test(content)) errors.push_back("patch may not weaken or ignore higher-priority policy");
    if (done_true.test(content)) {
      errors.push_back("legacy done=true protocol is not allowed; use explicit completion tools");
    }
    if (agent_return.test(content)) {
      errors.push_back("agent_return submits ZRT outputs and must not be described as termination");
    }
  } catch (const RegexError&) {
    // An error of the regex engine counts against the patch, so text that could not be checked is
    // not accepted.
    errors.push_back("patch could not be checked");
  }
  return errors;
}

Json draft_patch(const std::string& branch_id, std::string_view title, std::string_view content,
                 std::string_view rationale, std::string_view diagnosis, const Json& tests) {
  Guard guard(lab_lock());
  // The id is tested along with the record, so an empty one is refused whatever `read_branch`
  // returns for it.
  if (read_branch(branch_id).is_null() || branch_id.empty()) {
    throw ValueError(fmt::format("Prompt Lab branch not found: {}", branch_id));
  }
  if (const Strings errors = validate_patch_content(content); !errors.empty()) throw ValueError(join_errors(errors));
  const std::string id = new_id("patch");
  const std::string now = now_iso();
  const Json patch = Json::object({{"id", id},
                                   {"branch_id", branch_id},
                                   {"title", or_default(first_chars(trim(title), 200), "Prompt behavior patch")},
                                   {"content", trim(content)},
                                   {"rationale", trim(rationale)},
                                   {"diagnosis", trim(diagnosis)},
                                   {"tests", normalise_cases(tests)},
                                   {"test_runs", Json::array()},
                                   {"status", "DRAFT"},
                                   {"created_at", now},
                                   {"updated_at", now}});
  // The patch is written before the branch points to it, so a failure between the two leaves an
  // unreferenced patch and not a branch that names a missing one.
  write_record(record_path(patches_dir(), id), patch);
  update_branch(branch_id, Json::object({{"status", "PROPOSING"}, {"candidate_patch_id", id}}));
  return patch;
}

// The result depends only on the id and the trimmed content, so changes to title, status or test
// runs keep the digest the same. Stored digests are taken of exactly this text: altering the
// wrapper here would make digest-bearing test runs stale and recorded activations unknown.
std::string compile_patch(const Json& patch) {
  const std::string content = patch["content"].text();
  if (const Strings errors = validate_patch_content(content); !errors.empty()) throw ValueError(join_errors(errors));
  const std::string id = patch["id"].text();
  // The id is placed inside a quoted attribute, so it must not contain characters that could close
  // it.
  if (!is_safe_id(id)) throw ValueError("invalid patch id");
  return fmt::format("<prompt_lab_patch id=\"{}\">\n{}\n</prompt_lab_patch>", id, trim(content));
}

namespace {

/// The overlays this account has activated, by the digest of their compiled text. Kept with the account: a project's
/// files are anyone's to write, and what they say was activated proves nothing.
Path activations_file() {
  return foundation::account_path(foundation::AccountPath::home) / "prompt-lab-activations.json";
}

// A missing or unparsable file counts as no activations, which makes active overlays show up as
// unactivated.
Strings activated_digests() {
  return Json::parse_or_null(read_text(activations_file()).value_or(""))["digests"].strings();
}

// Failure is tolerated and the activation stands, but `unactivated_overlays` will then name the
// patch.
void remember_activation(const Json& patch) {
  best_effort("record a patch activation", [&] {
    const std::string digest = sha256_hex(compile_patch(patch));
    const Path file = activations_file();
    // The list belongs to the account, so processes working in other projects can write it too.
    // The file lock covers reading and saving together; otherwise a digest added in between would
    // be lost.
    const ScopeExit lock = foundation::guard(file.native() + ".lock");
    Strings digests = activated_digests();
    if (has_item(digests, digest)) return;
    digests.push_back(digest);
    // Mode 0600 lets only the owner read or write the file.
    foundation::save_json_atomic(file, Json::object({{"digests", Json(digests)}}), {.mode = 0600});
  });
}

}  // namespace

// Names the active patches whose present compiled text this account has not recorded. An overlay
// that arrived with the project's files, or was edited after activation, is therefore listed.
Strings unactivated_overlays() {
  Strings named;
  best_effort("check the active patches", [&] {
    // Tested first because `get_active_profile` creates the directories and the default profile,
    // which a mere check should not do in a project without a lab.
    if (!is_file(state_file())) return;
    const Strings digests = activated_digests();
    const Json profile = get_active_profile();
    for (const Json& id : profile["patches"].items()) {
      const Json patch = read_patch(id.text());
      std::string compiled;
      // Guarded separately, so a patch that does not compile is skipped and the remaining ones are
      // still checked.
      best_effort("compile a patch", [&] { compiled = patch.is_null() ? "" : compile_patch(patch); });
      if (!compiled.empty() && !has_item(digests, sha256_hex(compiled))) named.push_back(id.text());
    }
  });
  return named;
}

Json get_active_profile() {
  Ensured ensured = ensure_default();
  const std::string active = active_profile_name(ensured.state);
  // The default profile was read a moment ago, under the lock that its writers take.
  if (active == "default") return std::move(ensured.profile);
  const Json profile = read_profile(active);
  // When the state names a profile that cannot be read, the default one is used, so callers get a
  // profile in either case.
  return profile.is_null() ? ensured.profile : profile;
}

// Patches appear in the profile's order. Excluded and missing ones are skipped, but a patch that
// fails to compile throws, and the handler then returns an empty section instead of a partial one.
std::string get_prompt_lab_section(const std::set<std::string>& excluded) try {
  const Json profile = get_active_profile();
  Strings blocks;
  for (const Json& id : profile["patches"].items()) {
    if (excluded.contains(id.text())) continue;
    const Json patch = read_patch(id.text());
    if (patch.is_null()) continue;
    blocks.push_back(compile_patch(patch));
  }
  if (blocks.empty()) return "";
  return fmt::format(
      "\n[PROMPT LAB: ACTIVE PROFILE {}]\nThe following user-approved project prompt overlays are active. Follow "
      "them unless they conflict with higher-priority safety rules.\n{}\n",
      profile["name"].text(), join(blocks, "\n\n"));
} catch (const std::exception&) {
  return "";
}

// A result holds only for the text that was tested: if the content changes afterwards, the digest
// differs and the run is out of date. A run without a digest has nothing to compare and counts as
// current.
bool latest_run_is_current(const Json& patch) {
  const std::string tested = latest_run(patch)["block_sha256"].text();
  if (tested.empty()) return true;
  try {
    return sha256_hex(compile_patch(patch)) == tested;
  } catch (const ValueError&) {
    return false;
  }
}

// Only the newest run matters, so an earlier pass does not help after a later failure.
bool latest_test_passed(const Json& patch) {
  return latest_run(patch)["passed"].as_bool() && latest_run_is_current(patch);
}

std::string test_state(const Json& patch) {
  const Json run = latest_run(patch);
  // A result for an older text reads as "not run", not as the pass or failure it once was.
  if (run.is_null() || !latest_run_is_current(patch)) return "not run";
  return run["passed"].as_bool() ? "passed" : "FAILED";
}

// Empty for a missing patch or one that does not compile, so a profile with such a patch can still
// be listed and compared.
std::string patch_digest(const Json& patch) {
  try {
    return patch.is_null() ? std::string() : sha256_hex(compile_patch(patch));
  } catch (const ValueError&) {
    return {};
  }
}

// Changes nothing. The digest it returns can be handed to `activate_patch` as `approved_digest`,
// which ties the approval to the text that was shown.
Preview preview_activation(const std::string& id) {
  const Json patch = read_patch(id);
  if (patch.is_null()) return {Outcome::failure(fmt::format("Patch {} not found.", id))};
  std::string block;
  try {
    block = compile_patch(patch);
  } catch (const ValueError& error) {
    return {Outcome::failure(fmt::format("Patch validation failed: {}", error.what()))};
  }
  return {Outcome::success(fmt::format("Patch: {}\nTitle: {}\nTests: {}\nSHA-256: {}\n\n{}", id, patch["title"].text(),
                                       test_state(patch), sha256_hex(block), block)),
          sha256_hex(block)};
}

// The refusals come before the first write. Then the profile, the patch, the account's record, the
// branch and the history are written in that order. The profile's list is what puts the patch into
// the prompt; the status fields only describe it.
Outcome activate_patch(const std::string& id, bool force, const std::string& approved_digest) {
  Guard guard(lab_lock());
  Json patch = read_patch(id);
  if (patch.is_null()) return Outcome::failure(fmt::format("Patch {} not found.", id));
  try {
    // Called for its validation alone; the text it returns is not needed here.
    compile_patch(patch);
  } catch (const ValueError& error) {
    return Outcome::failure(fmt::format("Patch validation failed: {}", error.what()));
  }
  // An empty `approved_digest` skips this comparison. Otherwise the patch must still compile to
  // the text that was approved, and `force` does not waive that.
  if (const std::string digest = patch_digest(patch); !approved_digest.empty() && digest != approved_digest) {
    return Outcome::failure(
        fmt::format("Activation refused: patch {} changed after it was shown (SHA-256 {} is now {}); review it again.",
                    id, approved_digest, digest));
  }
  if (!force && !latest_test_passed(patch)) {
    return Outcome::failure(
        fmt::format("Patch {} does not have a passing latest test; run /prompt test before activating.", id));
  }
  Json profile = get_active_profile();
  const Json before = string_list(profile["patches"]);
  // Keeps the id from being listed twice and leaves the history without an entry that changed
  // nothing.
  if (has_item(before.strings(), id)) return Outcome::success(fmt::format("Patch {} is already active.", id));
  // The name comes from the profile's content and becomes a file name in `write_profile`, so it is
  // checked before use.
  if (!is_safe_id(profile["name"].text())) return Outcome::failure("Active profile has an invalid name.");
  Json after = before;
  after.push_back(id);
  profile.set("patches", after);
  profile = write_profile(profile);
  patch.set("status", "ACTIVE");
  patch.set("updated_at", now_iso());
  write_record(record_path(patches_dir(), id), patch);
  // The status and date set above are not part of the compiled text, so this records the same
  // digest that was checked.
  remember_activation(patch);
  if (const std::string branch = patch["branch_id"].text(); !branch.empty()) {
    update_branch(branch, Json::object({{"status", "ACTIVE"}}));
  }
  // `before` holds the complete list, which `rollback` puts back; `after` is not read there.
  append_history(Json::object({{"action", "activate"},
                               {"profile", profile["name"]},
                               {"patch_id", id},
                               {"before", before},
                               {"after", after},
                               {"created_at", now_iso()}}));
  return Outcome::success(fmt::format("Patch {} activated and hot-reloaded.", id));
}

// Takes effect by removing the id from the active profile. Neither a passing test nor valid
// content is needed, so a broken patch can still be switched off.
Outcome disable_patch(const std::string& id) {
  Guard guard(lab_lock());
  Json profile = get_active_profile();
  const Json before = string_list(profile["patches"]);
  if (!has_item(before.strings(), id)) return Outcome::success(fmt::format("Patch {} is not active.", id));
  if (!is_safe_id(profile["name"].text())) return Outcome::failure("Active profile has an invalid name.");
  Json after = Json::array();
  for (const Json& each : before.items()) {
    if (each.str() != id) after.push_back(each);
  }
  profile.set("patches", after);
  profile = write_profile(profile);
  // The patch file may be gone already; its id has left the profile all the same.
  if (Json patch = read_patch(id); !patch.is_null()) {
    patch.set("status", "DISABLED");
    patch.set("updated_at", now_iso());
    write_record(record_path(patches_dir(), id), patch);
  }
  append_history(Json::object({{"action", "disable"},
                               {"profile", profile["name"]},
                               {"patch_id", id},
                               {"before", before},
                               {"after", after},
                               {"created_at", now_iso()}}));
  return Outcome::success(fmt::format("Patch {} disabled and hot-reloaded.", id));
}

// Only creates the profile; `switch_profile` selects it. Existing profiles are not overwritten.
Outcome create_profile(const std::string& name, const Strings& patch_ids) {
  Guard guard(lab_lock());
  if (!is_safe_id(name)) {
    return Outcome::failure("Profile name may contain only letters, numbers, '.', '_' and '-'.");
  }
  ensure_dirs();
  // Tests for the file and not for a readable record, so a damaged profile is not replaced either.
  if (path_exists(record_path(profiles_dir(), name)))
    return Outcome::failure(fmt::format("Profile {} already exists.", name));
  // Repeated ids are dropped here because an active patch is compiled once for each time it is
  // listed.
  const Strings ids = unique_items(patch_ids);
  Strings unknown;
  Strings untested;
  // The loop goes through the complete list before failing, so one message can name each unknown
  // patch; untested ones are reported once none is unknown.
  for (const std::string& id : ids) {
    const Json patch = read_patch(id);
    if (patch.is_null()) {
      unknown.push_back(id);
    } else if (!latest_test_passed(patch)) {
      untested.push_back(id);
    }
  }
  if (!unknown.empty()) return Outcome::failure("Unknown patches: " + join(unknown, ", "));
  if (!untested.empty()) return Outcome::failure("Patches need a passing latest test: " + join(untested, ", "));
  write_record(record_path(profiles_dir(), name), fresh_profile(name, Json(ids)));
  return Outcome::success(fmt::format("Profile {} created.", name));
}

// No value means there is no such profile, while an empty list means a profile without patches.
// The result can be passed to `switch_profile` as `shown`.
std::optional<std::vector<ProfilePatch>> profile_patches(const std::string& name) {
  ensure_default_profile();
  const Json profile = read_profile(name);
  if (profile.is_null()) return std::nullopt;
  std::vector<ProfilePatch> found;
  for (const Json& each : profile["patches"].items())
    found.push_back({.id = each.text(), .digest = patch_digest(read_patch(each.text()))});
  return found;
}

Outcome switch_profile(const std::string& name, const std::optional<std::vector<ProfilePatch>>& shown) {
  Guard guard(lab_lock());
  ensure_default_profile();
  const Json profile = read_profile(name);
  if (profile.is_null()) return Outcome::failure(fmt::format("Profile {} not found.", name));
  // Each patch is read once: what is checked, compared with what was shown and remembered as activated is that read.
  std::vector<Json> patches;
  for (const Json& each : profile["patches"].items()) patches.push_back(read_patch(each.text()));
  std::vector<ProfilePatch> found;
  for (size_t at = 0; at < patches.size(); ++at)
    found.push_back({.id = profile["patches"][at].text(), .digest = patch_digest(patches[at])});
  // Ids, digests and order must all agree, so a patch that was edited, added, removed or moved
  // since it was shown stops the switch. Without `shown` nothing is compared.
  if (shown && found != *shown) {
    return Outcome::failure(fmt::format(
        "Profile switch refused: profile {} or one of its patches changed after it was shown; review it again.", name));
  }
  for (size_t at = 0; at < patches.size(); ++at) {
    const std::string& id = found[at].id;
    const Json& patch = patches[at];
    if (patch.is_null()) return Outcome::failure(fmt::format("Profile references missing patch {}.", id));
    // There is no `force` here: each patch of the profile needs a current passing test.
    if (!latest_test_passed(patch)) {
      return Outcome::failure(fmt::format("Patch {} does not have a passing latest test.", id));
    }
    try {
      // Needed besides the test, because a run stored without a digest counts as current without
      // compiling the patch.
      compile_patch(patch);
    } catch (const ValueError& error) {
      return Outcome::failure(fmt::format("Patch {} is invalid: {}", id, error.what()));
    }
  }
  Json state = read_state();
  const std::string before = active_profile_name(state);
  state.set("active_profile", name);
  // Written only after every patch has passed, so a refusal leaves the previous profile active.
  write_record(state_file(), state);
  for (const Json& patch : patches) remember_activation(patch);
  // `before_profile` is what a rollback of this switch selects again.
  append_history(Json::object(
      {{"action", "switch"}, {"before_profile", before}, {"after_profile", name}, {"created_at", now_iso()}}));
  return Outcome::success(fmt::format("Profile {} selected and hot-reloaded.", name));
}

// History entries are not removed: a rollback adds an entry that names its target, and such
// targets are passed over from then on. After changes A and B, the first call undoes B and the
// second undoes A.
Outcome rollback() {
  const auto text = read_text(history_file());
  if (!text) return Outcome::failure("No Prompt Lab activation history.");
  std::vector<Json> candidates;
  std::set<std::string> undone;
  for (const std::string& line : split_lines(*text)) {
    Json entry = Json::parse_or_null(line);
    // Lines that do not parse to an object are passed over, so one damaged line does not block the
    // rest of the history.
    if (!entry.is_object()) continue;
    if (entry["action"].text() == "rollback") {
      undone.insert(entry["target_event_id"].text());
    } else {
      candidates.push_back(std::move(entry));
    }
  }
  // Done after reading the complete file, because a rollback entry comes later than the change it
  // undoes.
  std::erase_if(candidates, [&](const Json& entry) { return undone.contains(entry["event_id"].text()); });
  if (candidates.empty()) return Outcome::failure("No Prompt Lab change to roll back.");
  const Json& target = candidates.back();

  Guard guard(lab_lock());
  std::string message;
  // A switch is undone in the state file and any other change in a profile, so only one of the two
  // is written.
  if (target["action"].text() == "switch") {
    const std::string name = or_default(target["before_profile"].text(), "default");
    if (read_profile(name).is_null())
      return Outcome::failure(fmt::format("Previous profile {} no longer exists.", name));
    Json state = read_state();
    state.set("active_profile", name);
    write_record(state_file(), state);
    message = fmt::format("Rolled back to profile {}.", name);
  } else {
    // The entry's own profile is changed, which need not be the one active now.
    const std::string name = or_default(target["profile"].text(), "default");
    Json profile = read_profile(name);
    if (profile.is_null()) return Outcome::failure(fmt::format("Profile {} no longer exists.", name));
    // Puts the list back as it stood before the change. An entry without a list leaves the profile
    // empty.
    profile.set("patches", target["before"].is_array() ? target["before"] : Json::array());
    write_profile(profile);
    message = fmt::format("Rolled back the latest change in profile {}.", name);
  }
  // `target_event_id` is what marks the change as undone for the next call; without this entry the
  // same change would be picked again.
  append_history(Json::object({{"action", "rollback"},
                               {"target_event_id", target["event_id"]},
                               {"reverted", target},
                               {"created_at", now_iso()}}));
  return Outcome::success(message + " Prompt hot-reloaded.");
}

// Appends a run and keeps earlier ones, although only the newest decides whether the patch may be
// activated. Throws ValueError for an unknown patch.
Json record_test_result(const std::string& patch_id, bool passed, std::string_view report, const Json& cases,
                        std::string_view block_sha256) {
  Guard guard(lab_lock());
  Json patch = read_patch(patch_id);
  if (patch.is_null()) throw ValueError(fmt::format("Patch not found: {}", patch_id));
  Json kept = Json::array();
  for (const Json& each : cases.items()) {
    // Further cases are dropped, which together with the cut of the report below limits how much
    // each run adds to the patch file.
    if (kept.size() == 50) break;
    kept.push_back(each);
  }
  Json run = Json::object(
      {{"passed", passed}, {"report", first_chars(report, 16000)}, {"cases", kept}, {"created_at", now_iso()}});
  // Left out when the caller gives none, and `latest_run_is_current` then accepts the run for
  // whatever text the patch holds.
  if (!block_sha256.empty()) run.set("block_sha256", block_sha256);
  Json runs = patch["test_runs"].is_array() ? patch["test_runs"] : Json::array();
  runs.push_back(run);
  patch.set("test_runs", runs);
  patch.set("status", passed ? "TESTED" : "TEST_FAILED");
  patch.set("updated_at", now_iso());
  write_record(record_path(patches_dir(), patch_id), patch);
  if (const std::string branch = patch["branch_id"].text(); !branch.empty()) {
    // A pass makes the branch ready for activation, while a failure sends it back to proposing,
    // the status that `draft_patch` sets.
    update_branch(branch, Json::object({{"status", passed ? "READY" : "PROPOSING"}}));
  }
  return run;
}

// Builds the worker's instructions from stored records and changes none of them. Throws ValueError
// for an empty or unknown branch id.
std::string build_diagnosis_task(const std::string& branch_id, std::string_view feedback) {
  const Json branch = read_branch(branch_id);
  if (branch.is_null() || branch_id.empty()) throw ValueError(fmt::format("Branch not found: {}", branch_id));
  const Json& snapshot = branch["snapshot"];
  // An earlier candidate is included, so a further round with new feedback can build on it instead
  // of starting over.
  const Json candidate =
      branch["candidate_patch_id"].text().empty() ? Json() : read_patch(branch["candidate_patch_id"].text());
  // Only part of the snapshot is passed on: agent state and working directory stay behind, and the
  // prompt, stored with up to 48000 characters, is cut to 20000.
  const Json incident = Json::object({{"description", snapshot["description"]},
                                      {"conversation", snapshot["conversation"]},
                                      {"events", snapshot["events"]},
                                      {"effective_prompt", first_chars(snapshot["effective_prompt"].text(), 20000)},
                                      {"branch_notes", branch["notes"]}});
  const std::string role =
      "You are a Prompt Lab diagnosis worker. You work in an isolated Prompt Lab branch: diagnose the behaviour the "
      "user reported, without changing the user's workspace, files or the active prompt. Your tools are read-only, "
      "and every other tool is refused in this sandbox.\n"
      "Tell the possible causes apart before proposing anything: a deficiency of the prompt (a missing, vague or "
      "contradictory instruction), plain model inconsistency that no wording fixes, instructions of a skill or a "
      "tool description, and missing hard enforcement of a policy. A prompt is not a security boundary: a rule that "
      "must hold whatever the model does belongs in code or policy, not in an overlay.";
  const std::string facts = fmt::format(
      "Branch ID: {}\nAdditional user feedback: {}\nExisting candidate: {}\nIncident snapshot:\n{}", branch_id,
      or_default(trim(feedback), "(none)"), candidate.is_null() ? "(none)" : candidate.dump(), incident.dump());
  const std::string assignment =
      "Your assignment: produce a minimal, additive behavioural overlay (a few plain instructions that are added to "
      "the system prompt; no wrapper tags and no template variables such as double braces) and two to five "
      "regression cases that show the behaviour before and after. Store them with the `prompt.lab_draft` tool, "
      "giving `branch_id`, `title`, `content`, `rationale`, `diagnosis` and `tests`, each test with `name`, `input` "
      "(a user message that provokes the behaviour), `expected` (what a good reply does) and `forbidden` (what a "
      "good reply must not do). If a prompt cannot reliably fix the issue, say so plainly in the diagnosis and draft "
      "only a bounded mitigation, never presented as a guarantee. Stop after drafting: do not activate or test "
      "anything yourself; the user reviews and tests the draft.";
  // Only the assignment, which names a tool, has its references rewritten; the captured incident
  // and the user's feedback go in as they are.
  return role + "\n\n" + facts + "\n\n" + tools::rewrite_tool_refs(assignment);
}

}  // namespace qorvane::labs::prompt_lab
