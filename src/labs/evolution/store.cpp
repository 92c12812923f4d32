/*
 * Keeps the lab's branches, candidates, test runs and profiles as JSON records below one project
 * root, and what the account has to remember in a file in its home. Work moves from create_branch
 * to draft_candidate, which stores a candidate that passes the static check, and on to
 * test_candidate, which runs it and records the result; the branch's status follows along. A
 * digest of the candidate's contents ties a result to exactly what was tested. Steps that read,
 * change and write back several records hold the one recursive lab lock while they call each
 * other.
 */
#include "labs/evolution/store.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "extensions/manifest.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"
#include "labs/branches.hpp"
#include "labs/evolution/runner.hpp"
#include "safety/private_files.hpp"
#include "safety/trust_store.hpp"
#include "tools/catalog/wire.hpp"

namespace qorvane::labs::evolution {
namespace {

// Set per thread, so binding a root on one thread leaves the others at their own. While it is
// empty, project_root falls back to the current project.
thread_local std::optional<Path> bound_root;

// Not below project_root, so a ProjectScope does not move it.
Path approvals_file() { return foundation::active_home() / "evolution-approvals.json"; }

constexpr std::string_view default_idea = "Create a useful project extension";
constexpr size_t note_limit = 12'000;

Path record_path(const Path& directory, std::string_view id) { return directory / (std::string(id) + ".json"); }

void ensure_dirs() {
  for (const Path& directory : {branches_dir(), candidates_dir(), runs_dir(), profiles_dir(), backups_dir()}) {
    make_dirs(directory);
  }
}

// Repair words are tried first and match anywhere in the text, so "Improve the error page" gives
// REPAIR because of "error", although "improve" is there too. Text with none of the words gives
// CREATE.
std::string guess_intent(std::string_view description) {
  const std::string lowered = to_lower(description);
  const auto any = [&](std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words, [&](std::string_view word) { return contains(lowered, word); });
  };
  if (any({"repair", "fix", "bug", "error", "修复", "错误"})) return "REPAIR";
  if (any({"improve", "enhance", "optimize", "改进", "改善", "优化"})) return "IMPROVE";
  return "CREATE";
}

std::vector<Json> records_in(const Path& directory) {
  std::vector<Json> records;
  for (StoredRecord& stored : read_records(directory)) records.push_back(std::move(stored.record));
  return records;
}

// Times compare as text. Equal times fall back to the id, so the order does not depend on how the
// directory was read.
std::vector<Json> newest_first(std::vector<Json> records) {
  std::ranges::sort(records, [](const Json& a, const Json& b) {
    const std::string first = a["created_at"].text(), second = b["created_at"].text();
    return first != second ? first > second : a["id"].text() > b["id"].text();
  });
  return records;
}

// Keeps the first `limit` items and drops the rest without an error. With `as_text` each item is
// stored as its text, otherwise as it came.
Json cut_list(const Json& list, size_t limit, bool as_text) {
  Json kept = Json::array();
  for (const Json& item : list.items()) {
    if (kept.items().size() >= limit) break;
    kept.push_back(as_text ? Json(item.text()) : item);
  }
  return kept;
}

/// The files as stored; throws ValueError for one that is not an object or names an unsafe path.
Json checked_files(const Json& files) {
  Json stored = Json::array();
  for (const Json& file : files.items()) {
    if (!file.is_object()) throw ValueError("candidate files must be objects");
    const std::string path = file["path"].text();
    if (!is_safe_relative_path(path)) throw ValueError("invalid candidate file path: " + path);
    // Rebuilt from three fields, so anything else in the draft's file object is dropped before the
    // digest is taken. Whether the content is text is left to static_check.
    stored.push_back(Json::object(
        {{"path", path}, {"operation", or_default(file["operation"].text(), "write")}, {"content", file["content"]}}));
  }
  return stored;
}

/// The live code a candidate would replace, when this account approved it as it stands: the baseline
/// runs as native code, and a project's unapproved files must never run.
std::optional<Path> trusted_baseline(const Json& candidate) {
  // No value means the candidate is tested without a comparison; it is not an error. An extension
  // is judged as a whole directory, commands.py and loop.py each as a single file.
  const std::string type = candidate["target_type"].text();
  if (type == "extension") {
    Path directory = extensions_dir() / candidate["name"].text();
    if (!is_dir(directory) || !is_valid_id(candidate["name"].text())) return std::nullopt;
    if (!extensions::trust_status(directory).trusted) return std::nullopt;
    return directory;
  }
  Path file = legacy_target(type);
  if (!is_file(file) || !safety::trust::is_execution_allowed(file).allowed) return std::nullopt;
  return file;
}

}  // namespace

// A root of nothing but blanks counts as none given; any other is made absolute, so a later change
// of the working directory does not move it.
ProjectScope::ProjectScope(const std::string& root)
    : RootScope(bound_root, trim(root).empty() ? std::nullopt : std::optional<Path>(absolute_path(root))) {}

Path project_root() { return bound_root ? *bound_root : absolute_path(foundation::project_dir() / "evolution-lab"); }

// Recursive because holders call functions that lock again: create_branch, for one, calls
// ensure_default_profile, which would deadlock on a plain mutex. It orders threads of this
// process, not other processes.
std::recursive_mutex& lab_lock() {
  static std::recursive_mutex mutex;
  return mutex;
}

Path branches_dir() { return project_root() / "branches"; }
Path candidates_dir() { return project_root() / "candidates"; }
Path runs_dir() { return project_root() / "runs"; }
Path profiles_dir() { return project_root() / "profiles"; }
Path backups_dir() { return project_root() / "backups"; }
Path history_file() { return project_root() / "activation-history.jsonl"; }
Path extensions_dir() { return foundation::extensions_dir(); }
// Any type but "loop" gives the commands file, so callers tell extensions apart first.
Path legacy_target(std::string_view type) {
  return foundation::project_file(type == "loop" ? foundation::cwd_loop : foundation::cwd_commands);
}

// Looks at the text alone and touches no file. ".." is refused as a whole component: "a/../b"
// fails while "a..b" passes. The length given with "\0" is needed, since the literal alone would
// make an empty view.
bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.starts_with('/') || contains(path, std::string_view("\0", 1))) return false;
  return std::ranges::none_of(split(path, "/"), [](const std::string& part) { return part == ".."; });
}

namespace {

const BranchBook& book() {
  // Built once, but given the function project_root and not its result, so the one book can follow
  // whichever root is bound when it is used.
  static const BranchBook branches(project_root, lab_lock());
  return branches;
}

}  // namespace

Json read_state() { return book().read_state(); }

void write_state(const Json& state) { book().write_state(state); }

Json remembered(const std::string& key) { return read_record(approvals_file())[key]; }

// Rewrites the whole file to set one key, so the other keys survive only if nothing else writes
// between the read and the write; test_candidate calls it under the lab lock.
void remember(const std::string& key, Json value) {
  Json all = read_record(approvals_file());
  // A file that holds no object is started afresh, since a key can be set only in an object.
  if (!all.is_object()) all = Json::object();
  all.set(key, std::move(value));
  write_record(approvals_file(), all, {.mode = 0600});
}

Json create_branch(std::string_view description, std::string_view intent) {
  const LabGuard guard(lab_lock());
  ensure_dirs();
  // Kept, and handed to a worker that sends it to the model: masked as everything a lab keeps.
  const std::string idea = lab_masked(or_default(trim(description), default_idea));
  std::string kind = to_upper(trim(intent));
  // An intent that is blank or unknown is guessed from the idea. With a blank description as well,
  // that is the default idea, which holds no repair or improve word and so gives CREATE.
  if (!is_one_of(kind, {"CREATE", "REPAIR", "IMPROVE"})) kind = guess_intent(idea);
  const std::string id = new_id("branch");
  const Json branch = new_branch(
      id, Json::object({{"intent", kind}, {"description", idea}, {"status", "CAPTURED"}, {"candidate_id", nullptr}}));
  book().open(branch);
  ensure_default_profile();
  return branch;
}

Json read_branch(std::string_view id) { return book().read(id); }

Outcome set_active_branch(const std::string& id) {
  if (!book().activate(id)) return Outcome::failure(fmt::format("Evolution branch {} not found.", id));
  return Outcome::success(fmt::format("Evolution branch {} selected.", id));
}

Json update_branch(const std::string& id, const Json& fields) { return book().update(id, fields); }

Json add_branch_note(const std::string& id, std::string_view content, std::string_view kind) {
  return book().add_note(id, content, or_default(kind, "user"));
}

std::vector<Json> list_branches() {
  // Creates the directories first, so that a project new to the lab has something to list.
  ensure_dirs();
  return newest_first(records_in(branches_dir()));
}

// Every check comes before the first write, so a draft that is refused leaves no record and no
// change to the branch.
Json draft_candidate(const Draft& draft) {
  const LabGuard guard(lab_lock());
  const Json branch = read_branch(draft.branch_id);
  if (branch.is_null() || draft.branch_id.empty()) {
    throw ValueError("Evolution branch not found: " + draft.branch_id);
  }
  // Case and outer blanks do not matter: " Loop " becomes "loop", and a blank type becomes
  // "extension".
  const std::string type = or_default(to_lower(trim(draft.target_type)), "extension");
  if (!is_one_of(type, {"extension", "commands", "loop"})) {
    throw ValueError("target_type must be extension, commands, or loop");
  }
  if (!is_valid_id(draft.name)) throw ValueError("invalid extension/candidate name");
  const std::string now = now_iso();
  const std::string id = new_id("evo");
  Json candidate = Json::object({{"id", id},
                                 {"branch_id", draft.branch_id},
                                 {"intent", or_default(branch["intent"].text(), "CREATE")},
                                 {"title", first_chars(or_default(trim(draft.title), "Feature candidate"), 200)},
                                 {"description", first_chars(draft.description, note_limit)},
                                 {"target_type", type},
                                 {"name", draft.name},
                                 {"files", checked_files(draft.files)},
                                 {"dependencies", cut_list(draft.dependencies, 100, true)},
                                 {"tests", cut_list(draft.tests, 50, false)},
                                 {"test_runs", Json::array()},
                                 {"status", "DRAFT"},
                                 {"created_at", now},
                                 {"updated_at", now}});
  // Checks the candidate in the form it will be stored in. Its errors are joined into one message,
  // so the caller sees them together.
  if (const StaticCheck check = static_check(candidate); !check.ok) throw ValueError(join(check.errors, "; "));
  candidate.set("candidate_sha256", candidate_digest(candidate));
  // Written before the branch is pointed at it, so a failed write does not leave the branch naming
  // a candidate that does not exist.
  write_record(record_path(candidates_dir(), id), candidate);
  update_branch(draft.branch_id, Json::object({{"status", "PROPOSING"}, {"candidate_id", id}}));
  return candidate;
}

// An empty id stands for the active branch's candidate. The id becomes part of a file name, so an
// invalid one gives null without a read.
Json read_candidate(std::string_view id) {
  const std::string wanted = id.empty() ? active_candidate_id() : std::string(id);
  return is_valid_id(wanted) ? read_record(record_path(candidates_dir(), wanted)) : Json();
}

// Works on its own copy: the new `updated_at` reaches the file but not the caller's object.
void write_candidate(Json candidate) {
  const std::string id = candidate["id"].text();
  if (!is_valid_id(id)) throw ValueError("invalid candidate id: " + id);
  candidate.set("updated_at", now_iso());
  write_record(record_path(candidates_dir(), id), candidate);
}

std::vector<Json> list_candidates() {
  ensure_dirs();
  return newest_first(records_in(candidates_dir()));
}

std::string active_candidate_id() { return read_branch()["candidate_id"].text(); }

// Covers what would be installed, not the title, status or test runs; if it did, recording a run
// would change the digest that run was stored under. Sorted keys make the order of fields
// irrelevant, but the order of the files still counts.
std::string candidate_digest(const Json& candidate) {
  const Json subject = Json::object({{"target_type", candidate["target_type"]},
                                     {"name", candidate["name"]},
                                     {"files", candidate["files"]},
                                     {"dependencies", candidate["dependencies"]}});
  return sha256_hex(subject.dump({.compact = true, .sorted = true}));
}

// The newest run alone decides, and the digest is worked out again instead of read from the
// record. A pass followed by a failure gives false, and so does a pass followed by an edit of
// main.py.
bool has_current_pass(const Json& candidate) {
  const Json::Array& runs = candidate["test_runs"].items();
  return !runs.empty() && runs.back()["passed"].truthy() &&
         runs.back()["candidate_sha256"].text() == candidate_digest(candidate);
}

TestOutcome test_candidate(const std::string& id) {
  // Held during the child runs too, so other lab work that needs the lock waits until the test is
  // over.
  const LabGuard guard(lab_lock());
  Json candidate = read_candidate(id);
  // The empty id is refused here because read_candidate would take it as the active candidate.
  if (candidate.is_null() || id.empty()) return {false, fmt::format("Candidate {} not found.", id), nullptr};
  if (Outcome native = safety::private_files::check_native_execution(); !native) throw ValueError(native.message);
  // Taken before the run from the same copy that is run, so the result belongs to these contents
  // even if the file changes meanwhile.
  const std::string digest = candidate_digest(candidate);
  const Json report = run_candidate(candidate, trusted_baseline(candidate));
  const bool passed = report["passed"].truthy();
  // Stored under the digest and not the id, so another candidate with the same contents shares the
  // pass, and an edited one does not. A later failure does not remove it.
  if (passed) remember("passed:" + digest, true);
  const Json run = Json::object({{"id", new_id("run")},
                                 {"candidate_id", id},
                                 {"candidate_sha256", digest},
                                 {"passed", passed},
                                 {"report", report},
                                 {"created_at", now_iso()}});
  write_record(record_path(runs_dir(), run["id"].str()), run);
  candidate.set("candidate_sha256", digest);
  // The run is kept twice: as a record of its own, and in the candidate, where has_current_pass
  // looks for it.
  candidate.slot("test_runs").push_back(run);
  candidate.set("status", passed ? "READY" : "TEST_FAILED");
  write_candidate(candidate);
  update_branch(candidate["branch_id"].text(), Json::object({{"status", candidate["status"]}}));
  return {passed, passed ? "candidate passed" : "candidate failed", run};
}

Json ensure_default_profile() {
  const LabGuard guard(lab_lock());
  Json profile = read_record(record_path(profiles_dir(), "default"));
  if (profile.is_null()) {
    profile = Json::object({{"name", "default"}, {"extensions", Json::object()}, {"updated_at", now_iso()}});
    write_record(record_path(profiles_dir(), "default"), profile);
  }
  return profile;
}

// A profile name that is invalid or has no record falls back to the default profile, which is
// created if need be, so callers get a profile in either case.
Json get_active_profile() {
  const std::string name = or_default(read_state()["active_profile"].text(), "default");
  Json profile = is_valid_id(name) ? read_record(record_path(profiles_dir(), name)) : Json();
  return profile.is_null() ? ensure_default_profile() : profile;
}

void write_profile(Json profile) {
  const std::string name = profile["name"].text();
  if (!is_valid_id(name)) throw ValueError("invalid profile name");
  profile.set("updated_at", now_iso());
  write_record(record_path(profiles_dir(), name), profile);
}

std::vector<Json> list_profiles() {
  ensure_default_profile();
  const std::string active = or_default(read_state()["active_profile"].text(), "default");
  std::vector<Json> profiles = records_in(profiles_dir());
  // Set on the returned copies and not written back; which profile is active is kept in the state.
  for (Json& profile : profiles) profile.set("active", profile["name"].text() == active);
  std::ranges::sort(profiles, {}, [](const Json& profile) { return profile["name"].text(); });
  return profiles;
}

// Looks up all the candidates before it writes, so one bad id leaves no profile behind. An
// existing profile is not overwritten.
Outcome create_profile(const std::string& name, const Strings& candidate_ids) {
  const LabGuard guard(lab_lock());
  if (!is_valid_id(name)) return Outcome::failure("invalid profile name");
  if (!read_record(record_path(profiles_dir(), name)).is_null()) {
    return Outcome::failure(fmt::format("Profile {} already exists.", name));
  }
  Json extensions = Json::object();
  for (const std::string& id : candidate_ids) {
    const Json candidate = read_candidate(id);
    if (candidate["target_type"].text() != "extension") {
      return Outcome::failure("Profile candidate must be an extension: " + id);
    }
    // Keyed by extension name, so of two candidates for the same extension the later one in the
    // list stays.
    extensions.set(candidate["name"].text(), id);
  }
  write_profile(Json::object({{"name", name}, {"extensions", std::move(extensions)}}));
  return Outcome::success(fmt::format("Profile {} created.", name));
}

std::string build_design_task(const std::string& branch_id, std::string_view feedback) {
  const Json branch = read_branch(branch_id);
  if (branch.is_null() || branch_id.empty()) throw ValueError("Branch not found: " + branch_id);
  // The rewriting of tool references comes after the values are filled in, so it sees the idea and
  // the feedback as well. Doubled braces in the text come out as single ones.
  return tools::rewrite_tool_refs(fmt::format(
      "You are an Evolution Lab feature designer. Turn the user's idea into a working project extension for "
      "qorvane-cli, or into a focused improvement of the project's commands.py or loop.py; prefer a standalone "
      "extension for new functionality. Explore the existing code read-only, then draft the candidate with "
      "evolve.lab_draft. Never modify active files directly.\n\n"
      "Branch ID: {}\nIntent: {}\nIdea: {}\nAdditional feedback: {}\n\n"
      "An extension provides extension.json, main.py, and optionally tests.py and README.md. extension.json holds "
      "{{\"schemaVersion\": 1, \"name\": <the candidate name>, \"version\": \"0.1.0\", \"entrypoint\": \"main.py\"}}. "
      "main.py defines setup(ctx) and may call ctx.register_command(name, handler), ctx.register_tool(tool) or "
      "ctx.register_loop(handler). Model calls inside an extension go through the context's backend chat operation; "
      "the gateway's authentication is not exposed to it. Give the candidate useful tests in tests.py, and stop "
      "after drafting so that the user can review, test and activate it.",
      branch_id, branch["intent"].text(), branch["description"].text(), or_default(trim(feedback), "(none)")));
}

}  // namespace qorvane::labs::evolution
