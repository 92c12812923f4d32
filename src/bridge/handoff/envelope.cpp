/*
 * Keeps each handoff as one JSON file named by its id: a header fixed at creation and a list of
 * events that grows. `create` builds and writes the envelope, `append` reloads it under the id's
 * lock and adds one event, and `merge` joins the events of two copies whose headers agree.
 * Envelopes read from disk pass through `parse`, and event lists through `clean_events`, which
 * gives them unique ids and one fixed order. The status is not stored: `project` replays the
 * events to find it, and `remaining` checks the contract against a directory.
 */
#include "bridge/handoff/envelope.hpp"

#include <algorithm>
#include <set>

#include "agents/contract/contract.hpp"
#include "base/clock.hpp"
#include "base/git.hpp"
#include "base/hash.hpp"
#include "base/sort.hpp"
#include "bridge/contracts/contract_store.hpp"
#include "bridge/handoff/exchange.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/json_store.hpp"
#include "sessions/task_handoff.hpp"

namespace qorvane::bridge::handoff {
namespace {

using contracts::canonical_json;

// A git command that does not succeed gives an empty string, so a directory outside git needs no
// path of its own in `repo_baseline`.
std::string git_query(const Path& cwd, Strings arguments) {
  const GitResult result = run_git(cwd, std::move(arguments), {.timeout = 5s});
  return result.ok ? trim(result.out) : "";
}

bool is_kind(const std::string& kind) { return std::ranges::find(event_kinds, kind) != std::end(event_kinds); }

// Keeps the first entry of each id and drops those with no id, an unknown kind or a time that is
// no number, so a damaged event costs only itself. The six fields below survive, others do not.
// Cleaning a cleaned list changes nothing, which lets `parse`, `append`, `merge` and `write` each
// apply it.
Json clean_events(const Json& events) {
  std::vector<Json> kept;
  std::set<std::string> seen;
  for (const Json& entry : events.items()) {
    if (!entry.is_object()) continue;
    const std::string id = entry["id"].text();
    if (id.empty() || seen.contains(id) || !is_kind(entry["kind"].str()) || !entry["ts"].is_number()) continue;
    seen.insert(id);
    kept.push_back(Json::object({{"id", id},
                                 {"ts", entry["ts"]},
                                 {"actor", or_default(entry["actor"].text(), "unknown")},
                                 {"kind", entry["kind"]},
                                 {"note", entry["note"].text()},
                                 {"data", entry["data"].is_object() ? entry["data"] : Json::object()}}));
  }
  // Ids are unique here, so the order is total.
  std::ranges::sort(kept, [](const Json& a, const Json& b) {
    // Time decides first and the id breaks ties, so two copies holding the same events list them
    // alike, whatever order they arrived in. `project` depends on this order.
    const double ta = a["ts"].as_double(), tb = b["ts"].as_double();
    return ta != tb ? ta < tb : a["id"].str() < b["id"].str();
  });
  return Json(Json::Array(std::move(kept)));
}

std::string with_source(std::string_view message, const std::string& source) {
  return source.empty() ? std::string(message) : fmt::format("{} ({})", message, source);
}

// Gives null when `normalize` yields no contract. Its errors pass through, and `create` and
// `parse` each wrap them in a message of their own.
Json normalized_contract(const Json& raw) {
  const std::optional<agents::Contract> contract = agents::normalize(raw);
  return contract ? contract->to_json() : Json();
}

}  // namespace

Path handoff_dir(const Path& cwd) { return cwd / handoff_folder; }
Path handoff_path(std::string_view id, const Path& cwd) { return handoff_dir(cwd) / (valid_id(id) + ".json"); }

// The id becomes a file name, so this check keeps slashes and dots out of the path. Case and outer
// spaces are forgiven: ` Fix-Login ` gives `fix-login`. `ab` is too short and `-abc` starts with a
// dash, so both throw.
std::string valid_id(std::string_view text) {
  const std::string id = to_lower(trim(text));
  const bool fits = id.size() >= 3 && id.size() <= 64 && id[0] != '-' && std::ranges::all_of(id, [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                    });
  if (!fits) throw HandoffError(fmt::format("invalid handoff id '{}' — use 3-64 chars of a-z, 0-9 and '-'", text));
  return id;
}

std::string new_id(std::string_view title) {
  std::string slug;
  for (const char c : to_lower(title)) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (kept)
      slug += c;
    else if (!slug.ends_with('-'))
      slug += '-';
  }
  // The second trim is needed because the cut at 32 can leave a dash at the end. `Fix login (v2)!`
  // becomes `fix-login-v2-` and then `fix-login-v2`; a title without ASCII letters or digits falls
  // back to `handoff`. With the dash and 8 digits of the UUID an id has at most 41 characters,
  // within the 64 of `valid_id`.
  slug = trim(trim(slug, "-").substr(0, 32), "-");
  const std::string uuid = replace_all(random_uuid(), "-", "");
  return or_default(slug, "handoff") + "-" + uuid.substr(0, 8);
}

Json repo_baseline(const Path& cwd) {
  const Path root = real_path(cwd);
  const std::string first_root = first_line(git_query(root, {"rev-list", "--max-parents=0", "HEAD"}));
  const std::string porcelain = git_query(root, {"status", "--porcelain"});
  const bool inside = git_query(root, {"rev-parse", "--is-inside-work-tree"}) == "true";
  const std::string branch = git_query(root, {"rev-parse", "--abbrev-ref", "HEAD"});
  const std::string commit = git_query(root, {"rev-parse", "HEAD"});
  // Full clones of a repository share their root commit, so the key matches across machines and
  // paths. Without one, a hash of the real path stands in, which matches only for the same path. A
  // history can have several roots, hence the first line alone.
  const std::string key =
      first_root.empty() ? "dir-" + sha256_hex(root.string()).substr(0, 12) : first_root.substr(0, 16);
  return Json::object({{"key", key},
                       {"git", inside},
                       {"root", root.string()},
                       {"branch", branch},
                       {"commit", commit},
                       {"dirty", inside && !porcelain.empty()}});
}

Json contract_ref(const Path& cwd) {
  const std::optional<std::string> bytes = try_read_bytes(contracts::lock_path(cwd));
  // Null records that there was no lock file at the time; `contract_drifted` then has nothing to
  // compare.
  if (!bytes) return Json();
  Json counts = Json::object();
  try {
    counts = contracts::contract_status(cwd)["counts"];
  } catch (const Error&) {  // NOLINT(bugprone-empty-catch): a contract that cannot be read is counted as none
  }
  return Json::object({{"path", std::string(contracts::contract_folder) + "/" + std::string(contracts::lock_file)},
                       {"digest", sha256_hex(*bytes).substr(0, 16)},
                       {"counts", counts}});
}

// There are three answers: no value when the envelope refers to no contract, true when the lock
// file cannot be read, the reference is malformed or the digests differ, and false when they
// match. The digest covers the raw bytes, so merely reformatting the lock file counts as drift.
std::optional<bool> contract_drifted(const Json& envelope, const Path& cwd) {
  const Json& ref = envelope["contractRef"];
  if (ref.is_null()) return std::nullopt;
  const std::optional<std::string> bytes = try_read_bytes(contracts::lock_path(cwd));
  return !bytes || !ref.is_object() || sha256_hex(*bytes).substr(0, 16) != ref["digest"].str();
}

Json make_event(const std::string& kind, const std::string& actor, const std::string& note, const Json& data,
                std::optional<double> ts) {
  if (!is_kind(kind))
    throw HandoffError(fmt::format("unknown event '{}'; use one of open, claim, release, note, close, reopen", kind));
  const double when = ts.value_or(unix_time());
  const std::string who = or_default(trim(actor), "unknown");
  const Json body = data.is_object() ? data : Json::object();
  // The id is a hash of the content, time included. An event copied to another machine therefore
  // keeps its id and merges as one, while the same note written at another moment gets a new id.
  // The values hashed are the trimmed ones that are stored.
  const std::string id = sha256_hex(canonical_json(Json::array({when, who, kind, trim(note), body}))).substr(0, 16);
  return Json::object({{"id", id}, {"ts", when}, {"actor", who}, {"kind", kind}, {"note", trim(note)}, {"data", body}});
}

Json create(const NewHandoff& handoff, const Path& cwd) {
  const std::string title = trim(handoff.title);
  if (title.empty()) throw HandoffError("a handoff needs a one-line title saying what it is");
  Json contract;
  if (!handoff.contract.is_null()) {
    try {
      contract = normalized_contract(handoff.contract);
    } catch (const Error& error) {
      throw HandoffError(fmt::format("handoff contract: {}", error.what()));
    }
  }
  Strings avoid;
  for (const std::string& each : handoff.avoid)
    if (!trim(each).empty()) avoid.push_back(trim(each));
  // One reading of the clock serves both `createdAt` and the `open` event, so the two times are
  // equal.
  const double created = unix_time();
  const std::string by = or_default(trim(handoff.actor), "unknown");
  const std::string to = trim(handoff.to);
  Json envelope = Json::object({{"version", 1},
                                {"id", new_id(title)},
                                {"title", title},
                                {"to", to},
                                {"createdAt", created},
                                {"createdBy", by},
                                {"repo", repo_baseline(cwd)},
                                {"contractRef", contract_ref(cwd)},
                                {"contract", contract},
                                {"expect", handoff.expect.is_object() ? handoff.expect : Json::object()},
                                {"avoid", avoid}});
  envelope.set("events", Json::array({make_event("open", by, handoff.note, Json::object({{"to", to}}), created)}));
  // Version 2 is set only together with a checkpoint. `parse` expects the same pairing: it refuses
  // version 2 with an empty checkpoint and version 1 with a checkpoint field.
  if (!handoff.checkpoint.is_null()) {
    envelope.set("checkpoint", sessions::task_handoff::validate(handoff.checkpoint));
    envelope.set("target_user_id", trim(handoff.target_user_id));
    envelope.set("version", 2);
  }
  const std::string id = envelope["id"].str();
  if (entry_exists(handoff_path(id, cwd))) throw HandoffError(fmt::format("handoff {} already exists", id));
  write(envelope, cwd);
  ensure_gitignore_exception(cwd);
  return envelope;
}

// Covers what is fixed at creation and leaves `events` out, so copies that gained different events
// still have equal digests. A header field missing from this list would let `merge` join copies
// that differ in it, keeping the local value without a word.
std::string header_digest(const Json& envelope) {
  Json::Array header;
  for (const char* key :
       {"version", "id", "title", "to", "createdAt", "createdBy", "repo", "contractRef", "contract", "expect", "avoid"})
    header.push_back(envelope[key]);
  if (envelope["version"].as_int() == 2) {
    header.push_back(envelope["checkpoint"]);
    header.push_back(envelope["target_user_id"]);
  }
  return sha256_hex(canonical_json(Json(std::move(header)))).substr(0, 16);
}

// The lock is held until the returned `ScopeExit` is destroyed, so the caller must keep it in a
// variable. It uses a separate file such as `.fix-login.lock`, which `list_all` passes over.
ScopeExit guard(std::string_view id, const Path& cwd) {
  return foundation::guard(handoff_dir(cwd) / fmt::format(".{}.lock", valid_id(id)));
}

Json load(std::string_view id, const Path& cwd) {
  const Path path = handoff_path(id, cwd);
  if (!entry_exists(path)) throw HandoffError(fmt::format("no handoff '{}' here — /handoff list", valid_id(id)));
  const std::optional<std::string> text = read_text(path);
  // Text that cannot be read or parsed goes on as null, so it ends in the `not a handoff envelope`
  // error with the path.
  return parse(text ? Json::parse_or_null(*text) : Json(), path.string());
}

Json parse(const Json& raw, const std::string& source) {
  if (!raw.is_object()) throw HandoffError(with_source("not a handoff envelope", source));
  // A version that is missing, a bool or no number counts as 0, is refused and is shown as `?`.
  const int64_t version = raw["version"].is_number() && !raw["version"].is_bool() ? raw["version"].as_int() : 0;
  const bool with_checkpoint = raw.has("checkpoint") && raw["checkpoint"].size() != 0;
  if (version != 1 && !(version == 2 && with_checkpoint)) {
    const std::string shown = version == 0 ? "?" : std::to_string(version);
    throw HandoffError(source.empty()
                           ? fmt::format("handoff format v{} is not v1 — upgrade qorvane_cli", shown)
                           : fmt::format("handoff format v{} ({}) is not v1 — upgrade qorvane_cli", shown, source));
  }
  // Working on a copy lets fields not set below, such as `contractRef`, come through unchanged.
  Json envelope = raw;
  if (version == 2) {
    try {
      sessions::task_handoff::validate(raw["checkpoint"]);
    } catch (const ValueError& error) {
      throw HandoffError(error.what());
    }
    envelope.set("target_user_id", raw["target_user_id"].text());
  } else if (raw.has("checkpoint")) {
    throw HandoffError("Task checkpoints require handoff v2 — upgrade qorvane_cli");
  }
  try {
    envelope.set("id", valid_id(raw["id"].text()));
  } catch (const HandoffError& error) {
    throw HandoffError(with_source(error.what(), source));
  }
  // From here on, missing or mistyped fields get neutral values instead of an error, so later
  // readers can rely on their types. A `createdAt` of 0, for example, puts the envelope last among
  // those with real times in `list_all`.
  envelope.set("createdAt", raw["createdAt"].is_number() ? raw["createdAt"].as_double() : 0.0);
  envelope.set("createdBy", or_default(raw["createdBy"].text(), "unknown"));
  envelope.set("title", raw["title"].text());
  envelope.set("to", raw["to"].text());
  envelope.set("repo", raw["repo"].is_object() ? raw["repo"] : Json::object());
  envelope.set("expect", raw["expect"].is_object() ? raw["expect"] : Json::object());
  Strings avoid;
  for (const Json& each : raw["avoid"].items())
    if (!trim(each.text()).empty()) avoid.push_back(each.text());
  envelope.set("avoid", avoid);
  envelope.set("events", clean_events(raw["events"]));
  // Unlike the fields above, a bad contract rejects the whole envelope. Dropping it quietly would
  // make `remaining` treat the handoff as one without a contract.
  if (raw.has("contract") && !raw["contract"].is_null()) {
    try {
      envelope.set("contract", normalized_contract(raw["contract"]));
    } catch (const Error& error) {
      throw HandoffError(source.empty()
                             ? fmt::format("handoff contract is not checkable: {}", error.what())
                             : fmt::format("handoff contract is not checkable ({}): {}", source, error.what()));
    }
  }
  return envelope;
}

std::vector<Json> list_all(const Path& cwd) {
  std::vector<Path> files;
  for (const Path& path : list_dir(handoff_dir(cwd)))
    if (path.extension() == ".json" && !path.filename().string().starts_with('.')) files.push_back(path);
  // Sorting by path first gives envelopes with equal `createdAt` a fixed order, since the later
  // sort by time, newest first, is stable.
  std::ranges::sort(files);
  std::vector<Json> envelopes;
  for (const Path& path : files) try {
      const std::optional<std::string> text = read_text(path);
      envelopes.push_back(parse(text ? Json::parse_or_null(*text) : Json(), path.string()));
    } catch (const Error&) {  // NOLINT(bugprone-empty-catch): a damaged envelope is left out of the list
    }
  stable_sort_by(envelopes, [](const Json& envelope) { return envelope["createdAt"].as_double(); }, std::greater<>());
  return envelopes;
}

void write(const Json& envelope, const Path& cwd) {
  Json cleaned = envelope;
  // Cleaned once more on the way out, so the file holds unique, ordered events even when the
  // caller changed the list itself.
  cleaned.set("events", clean_events(envelope["events"]));
  try {
    // Every writer of an existing envelope holds its lock; a new one has an id nobody else knows.
    const Path path = handoff_path(envelope["id"].str(), cwd);
    remove_write_debris(path);
    foundation::save_json_atomic(path, cleaned, {.indent = 2});
  } catch (const HandoffError&) {
    // Passed on as it is, so that an invalid id is not reported as a failure to write.
    throw;
  } catch (const Error& error) {
    throw HandoffError(fmt::format("could not write handoff: {}", error.what()));
  }
}

Json append(std::string_view id, const std::string& kind, const std::string& actor, const std::string& note,
            const Json& data, const Path& cwd) {
  // This first load lets an unknown or damaged id fail before a lock is taken for it. Its result
  // is dropped on purpose: another process may add an event before the lock is held, and writing
  // back the earlier copy would lose that event.
  load(id, cwd);
  const ScopeExit lock = guard(id, cwd);
  Json envelope = load(id, cwd);
  const std::string target = envelope["target_user_id"].text();
  // An empty target leaves the claim open to any actor. The actor is trimmed for the comparison
  // because `make_event` stores it trimmed.
  if (kind == "claim" && !target.empty() && target != trim(actor))
    throw HandoffError("This task is addressed to another account");
  Json events = envelope["events"];
  events.push_back(make_event(kind, actor, note, data));
  envelope.set("events", clean_events(events));
  write(envelope, cwd);
  return envelope;
}

// Joins the events of both copies under the local header and also returns how many events the
// local side gained. Nothing is written here; saving the result is up to the caller. Where both
// sides hold the same id, the local entry wins because it comes first.
std::pair<Json, size_t> merge(const Json& local, const Json& remote) {
  if (local["id"].str() != remote["id"].str())
    throw HandoffError(
        fmt::format("refusing to merge different handoffs: {} vs {}", local["id"].str(), remote["id"].str()));
  const std::string mine = header_digest(local), theirs = header_digest(remote);
  if (mine != theirs)
    throw HandoffError(
        fmt::format("handoff {} has two different headers ({} vs {}) — the same id was created twice; "
                    "rename one and re-share it",
                    local["id"].str(), mine, theirs));
  Json all = clean_events(local["events"]);
  std::set<std::string> known;
  for (const Json& event : all.items()) known.insert(event["id"].str());
  for (const Json& event : remote["events"].items()) all.push_back(event);
  Json merged = local;
  merged.set("events", clean_events(all));
  // Counted after cleaning, so malformed or already known remote events do not add to it: local
  // `a`, `b` and remote `b`, `c` plus an entry without an id give 1.
  size_t gained = 0;
  for (const Json& event : merged["events"].items()) gained += known.contains(event["id"].str()) ? 0 : 1;
  return {std::move(merged), gained};
}

// Replays the events in stored order. Claims by A at 10 and B at 12 leave A as holder and B in
// `contested`; a repeated claim by A changes nothing.
Projection project(const Json& envelope) {
  Projection out;
  bool closed = false;
  for (const Json& event : envelope["events"].items()) {
    const std::string kind = event["kind"].str(), actor = event["actor"].str();
    const double ts = event["ts"].as_double();
    out.last_at = std::max(out.last_at, ts);
    ++out.events;
    if (kind == "claim") {
      if (out.holder.empty())
        out.holder = actor;
      else if (actor != out.holder)
        out.contested.push_back({actor, ts});
    } else if (kind == "release" && actor == out.holder) {
      // Only the holder's own release counts. It also forgets the rival claims, so B is not
      // promoted and has to claim again.
      out.holder.clear();
      out.contested.clear();
    } else if (kind == "close") {
      closed = true;
      out.closed_at = ts;
    } else if (kind == "reopen") {
      closed = false;
      out.closed_at = 0;
    }
  }
  // Closed outranks a holder, but closing does not clear the holder: a handoff closed while A held
  // it is `claimed` again after a `reopen`, not `open`.
  out.status = closed ? "closed" : out.holder.empty() ? "open" : "claimed";
  return out;
}

// Without a usable contract this returns a default `Remaining` and `verify` is not run. Otherwise
// the stored JSON is normalised again, as the envelope keeps the contract only in that form, and
// checked against `cwd` with the envelope's `expect`.
Remaining remaining(const Json& envelope, const Path& cwd) {
  if (envelope["contract"].is_null()) return {};
  const std::optional<agents::Contract> contract = agents::normalize(envelope["contract"]);
  if (!contract) return {};
  const agents::Verdict verdict = agents::verify(*contract, envelope["expect"], cwd);
  return {.checked = true, .ok = verdict.ok(), .gaps = verdict.gaps, .outputs = contract->output_names()};
}

}  // namespace qorvane::bridge::handoff
