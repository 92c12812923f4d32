/*
 * Moves each API operation through the states proposed, agreed, implemented, verified and drift.
 * The shapes live in the spec document; the states, history and hashes live in the lock document,
 * under keys such as "GET /api/orders". A transition normalizes the key, takes the project lock,
 * loads both documents, changes them in memory and saves both, so a check that throws on the way
 * leaves the files as they were. Drift compares the stored hashes with the present spec and files.
 * Verify probes a running server from a snapshot, then merges its findings into a fresh load.
 */
#include "bridge/contracts/contract_store.hpp"

#include <algorithm>

#include "base/hash.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/json_store.hpp"
#include "foundation/project.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

namespace qorvane::bridge::contracts {
namespace {

constexpr size_t max_history = 50;
constexpr size_t max_note_chars = 400;
// Limits two things: the problems kept under lastVerify, and the array elements that
// schema_problems looks into.
constexpr size_t max_problems = 20;
constexpr size_t max_probe_bytes = 262144;
constexpr int max_redirects = 10;
constexpr std::string_view methods[] = {"GET", "PUT", "POST", "DELETE", "OPTIONS", "HEAD", "PATCH", "TRACE"};

double now() { return round_to(unix_time(), 3); }

/// Held for a whole transition. It lies outside the committable folder, so that it never shows in review.
ScopeExit lock_contract(const Path& project) {
  // Transitions hold this guard while load and save take it again, so it has to allow nesting
  // within one thread.
  return foundation::guard(project / foundation::project_dir_name / ".contract.lock");
}

Json empty_spec() {
  return Json::object(
      {{"openapi", "3.1.0"},
       {"info", Json::object({{"title", "Project API"},
                              {"version", "0.1.0"},
                              {"description",
                               "Shared contract between the Ombrel frontend and the qorvane_cli backend. Edit through "
                               "the contract tools so the lock file stays in step."}})},
       {"servers", Json::array()},
       {"paths", Json::object()}});
}

// Only an absent file gives the fallback. A file that exists but cannot be read or parsed throws,
// because treating it as empty would let the next save overwrite it.
Json read_document(const Path& path, Json fallback) {
  if (!entry_exists(path)) return fallback;
  const std::optional<std::string> text = read_text(path);
  if (!text) throw ContractError(fmt::format("{} is not readable JSON: cannot read the file", path.string()));
  std::optional<Json> value;
  try {
    value = Json::parse(*text);
  } catch (const Error& error) {
    throw ContractError(fmt::format("{} is not readable JSON: {}", path.string(), error.what()));
  }
  if (!value->is_object()) throw ContractError(fmt::format("{} must contain a JSON object", path.string()));
  return *value;
}

// Returns a reference into `lock`, creating the entry as proposed with an empty history when it is
// missing, empty or not an object. Because it creates, a caller that needs to know whether the
// operation was there must ask before calling.
Json& entry_of(Json& lock, const std::string& key) {
  Json& operations = lock.slot("operations");
  if (!operations.is_object()) operations = Json::object();
  Json& entry = operations.slot(key);
  if (!entry.is_object() || entry.empty()) {
    if (!entry.is_object()) entry = Json::object();
    entry.set("state", "proposed");
    entry.set("history", Json::array());
  }
  return entry;
}

// An entry without a state counts as proposed, so it cannot pass as agreed in implement.
std::string state_of(const Json& entry) { return entry["state"].str_or("proposed"); }

// Sets the current state and appends the same state to the history under one timestamp, so
// updatedAt equals the `t` of the newest history item.
void record(Json& entry, const std::string& state, const std::string& actor, std::string_view note) {
  const double t = now();
  entry.set("state", state);
  entry.set("actor", actor);
  entry.set("updatedAt", t);
  Json& history = entry.slot("history");
  if (!history.is_array()) history = Json::array();
  history.push_back(Json::object(
      {{"t", t}, {"actor", actor}, {"state", state}, {"note", std::string(first_chars(note, max_note_chars))}}));
  auto& items = history.mutable_items();
  // The oldest items go first: at 51 items one is erased from the front and the newest 50 stay.
  if (items.size() > max_history) items.erase(items.begin(), items.end() - max_history);
}

// The pointer lies inside `spec` and is good only while that document lives unchanged. Methods are
// looked up in lower case, as OpenAPI writes them, and anything but an object counts as absent.
const Json* find_operation(const Json& spec, const Operation& op) {
  const Json* found = spec["paths"][op.path].find(op.method);
  return found && found->is_object() ? found : nullptr;
}

Json operation_or_empty(const Json& spec, const Operation& op) {
  const Json* found = find_operation(spec, op);
  return found ? *found : Json::object();
}

// Follows a reference within the document: "#/components/schemas/Order" is walked as components,
// schemas, Order. A step that does not exist gives an empty object, which schema_problems accepts
// for any value. A schema without such a reference comes back as it is.
Json resolve_ref(const Json& schema, const Json& spec) {
  if (!schema.is_object() || !schema["$ref"].is_string() || !schema["$ref"].str().starts_with("#/")) return schema;
  const Json* node = &spec;
  for (const std::string& step : split(schema["$ref"].str().substr(2), "/")) {
    node = node->find(step);
    if (!node) return Json::object();
  }
  return *node;
}

// Supplies the "got ..." part of a type problem, using Python's names for the types.
std::string kind_of(const Json& value) {
  if (value.is_object()) return "dict";
  if (value.is_array()) return "list";
  if (value.is_string()) return "str";
  if (value.is_bool()) return "bool";
  if (value.is_int()) return "int";
  if (value.is_float()) return "float";
  return "NoneType";
}

// A type name not listed here matches every value, so it raises no problem. An integer also
// satisfies "number", but a float does not satisfy "integer".
bool type_matches(const Json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "number") return value.is_int() || value.is_float();
  if (type == "integer") return value.is_int();
  if (type == "boolean") return value.is_bool();
  if (type == "null") return value.is_null();
  return true;
}

std::string status_text(int status) { return std::to_string(status); }

/// One verification target, probed without the lock.
struct Probe {
  std::string key;
  // Besides the public fields it can carry `_record` and `_lastVerify`, which are messages to
  // verify; verify takes them out before the result is returned.
  Json result;
  // True only when a final response was compared with the contract. It decides whether verify may
  // change the operation's state.
  bool answered = false;
  std::string note;  ///< what is recorded
};

// Sends one request for the operation and compares the final answer with the declared responses.
// It changes neither document; what should be written down travels back in the returned Probe.
Probe probe(const std::string& key, const Json& spec, const Json& entry, const std::string& base_url, Seconds timeout) {
  const Operation op = normalize_operation(key);
  Probe out{.key = key};
  // The explicit argument wins, then the address stored by implement, then the first server in the
  // spec.
  std::string base = or_default(base_url, or_default(entry["baseUrl"].str(), spec["servers"][0]["url"].str()));
  // This return and the one for templated paths set neither `answered` nor `_record`, so verify
  // reports them without touching the lock file.
  if (base.empty()) {
    out.result = Json::object(
        {{"operation", key}, {"ok", false}, {"error", "no base URL — pass base_url or set servers[0].url"}});
    return out;
  }
  if (contains(op.path, "{")) {
    out.result = Json::object(
        {{"operation", key},
         {"ok", false},
         {"error", "path has parameters; verify it with an explicit base_url and a concrete path instead"}});
    return out;
  }
  const std::string url = trim_right(base, "/") + op.path;
  int status = 0;
  std::string body;
  std::string off_origin;
  try {
    // Redirects are followed within the contract's origin: the answer judged is the final one.
    const auto origin = [](const std::string& address) {
      const auto parsed = net::Url::parse(address);
      return parsed ? fmt::format("{}://{}:{}", parsed->scheme, parsed->host,
                                  parsed->port.value_or(parsed->scheme == "https" ? 443 : 80))
                    : std::string();
    };
    std::string at = url;
    std::string method = to_upper(op.method);
    // Hop 0 is the original request, so ten redirects can be followed with eleven requests; a
    // redirect in the eleventh answer throws.
    for (int hop = 0;; ++hop) {
      const net::HttpRequest request{
          .method = method, .url = at, .headers = {{"Accept", "application/json"}}, .timeout = timeout};
      net::HttpStream stream(request);
      status = stream.head().status;
      const std::string location = stream.head().header("location");
      // A 3xx answer without a location, and a 304, lead nowhere else and are judged like any
      // other final status.
      if (status < 300 || status >= 400 || location.empty() || status == 304) {
        body = stream.read_all(max_probe_bytes);
        break;
      }
      if (hop == max_redirects) throw ContractError(fmt::format("more than {} redirects", max_redirects));
      const std::string next = net::resolve_url(at, location);
      // The target is compared with the first address, not the previous hop, and before it is
      // requested, so no request goes to another origin. The test for empty covers a target that
      // does not parse.
      if (origin(next).empty() || origin(next) != origin(url)) {
        off_origin = fmt::format("redirected off {} to {}", net::Url::parse(url)->origin(), next);
        break;
      }
      // A 303 turns any method into GET, while 301 and 302 do so for all but GET and HEAD. Other
      // redirects, such as 307 and 308, repeat the method unchanged.
      if (status == 303 || ((status == 301 || status == 302) && method != "GET" && method != "HEAD")) method = "GET";
      at = next;
    }
  } catch (const Interrupted&) {
    // Passed on ahead of the general handler, so that an interruption ends the whole verification
    // and is not noted as an unreachable server.
    throw;
  } catch (const std::exception& error) {
    out.result = Json::object({{"operation", key},
                               {"ok", false},
                               {"url", url},
                               {"error", fmt::format("could not reach {}: {}", url, error.what())}});
    out.note = out.result["error"].str();
    out.answered = false;
    // With `answered` false, this makes verify add a history item under the state the operation
    // already has. A server that is down says nothing about whether the code still fits the
    // contract.
    out.result.set("_record", true);
    return out;
  }
  if (!off_origin.empty()) {  // no answer of the contract's server: noted, and no drift
    out.result = Json::object({{"operation", key}, {"ok", false}, {"url", url}, {"error", off_origin}});
    out.note = off_origin;
    out.result.set("_record", true);
    return out;
  }
  const Json definition = operation_or_empty(spec, op);
  const Json& responses = definition["responses"];
  // The exact status is tried before "default". If the entry found has no JSON schema, the status
  // alone is enough to pass.
  const Json* declared = responses.find(status_text(status));
  if (!declared) declared = responses.find("default");
  Strings problems;
  if (!declared) {
    Strings keys = responses.keys();
    std::ranges::sort(keys);
    problems.push_back(fmt::format("status {} is not declared (contract declares {})", status,
                                   keys.empty() ? "nothing" : join(keys, ", ")));
  } else if (const Json* schema = (*declared)["content"]["application/json"].find("schema")) {
    const std::string text = decode_lossy(body);
    // An empty body is judged as null, not as broken JSON, so a schema of type object reports
    // "expected object, got NoneType".
    const std::optional<Json> value = is_blank(text) ? std::optional<Json>(Json()) : Json::try_parse(text);
    if (!value)
      problems.push_back("response is not valid JSON");
    else
      problems = schema_problems(*value, resolve_ref(*schema, spec));
  }
  // The lock file keeps at most the first 20 problems, while the caller's result lists all that
  // were found.
  Strings first(problems.begin(), problems.begin() + static_cast<ptrdiff_t>(std::min(problems.size(), max_problems)));
  out.answered = true;
  out.result = Json::object(
      {{"operation", key}, {"ok", problems.empty()}, {"url", url}, {"status", status}, {"problems", problems}});
  out.note = problems.empty() ? "verified" : join(problems, "; ");
  out.result.set("_lastVerify",
                 Json::object({{"t", now()}, {"ok", problems.empty()}, {"status", status}, {"problems", first}}));
  return out;
}

// Builds a placeholder body from a schema. An example wins outright; otherwise the type decides,
// and a default is used for strings, numbers and booleans. A schema without a known type gives
// null.
Json sample(const Json& given, const Json& spec, int depth) {
  const Json schema = resolve_ref(given, spec);
  // The depth limit ends schemas that refer to themselves: levels 0 to 6 are filled in, and
  // whatever lies below becomes null.
  if (!schema.is_object() || depth > 6) return Json();
  if (const Json* example = schema.find("example")) return *example;
  const Json& type_field = schema["type"];
  // For a list of types the first one is used, so ["string", "null"] gives a string.
  const std::string type = type_field.is_array() ? type_field[0].str() : type_field.str();
  const Json* fallback = schema.find("default");
  if (type == "object") {
    Json out = Json::object();
    for (const auto& [name, property] : schema["properties"].members())
      out.set(name, sample(property, spec, depth + 1));
    return out;
  }
  if (type == "array") {
    const Json& items = schema["items"];
    return items.is_object() ? Json::array({sample(items, spec, depth + 1)}) : Json::array();
  }
  if (type == "string") return fallback ? *fallback : Json("string");
  if (type == "number" || type == "integer") return fallback ? *fallback : Json(0);
  if (type == "boolean") return fallback ? *fallback : Json(false);
  return Json();
}

Strings sorted_keys(const Json& object) {
  Strings keys = object.keys();
  std::ranges::sort(keys);
  return keys;
}

}  // namespace

Path contract_dir(const Path& project) { return project / contract_folder; }
Path spec_path(const Path& project) { return contract_dir(project) / spec_file; }
Path lock_path(const Path& project) { return contract_dir(project) / lock_file; }

std::string canonical_json(const Json& value) { return value.dump({.compact = true, .sorted = true}); }

// Gives the two spellings the documents need: "get /api/orders" becomes the key "GET /api/orders"
// for the lock document and the method "get" for the spec. Callers rely on the checks made here,
// such as the leading slash that probe joins to the base URL.
Operation normalize_operation(std::string_view given) {
  const std::string text = collapse_spaces(given);
  const auto [method, path] = split_once(text, " ");
  if (method.empty() || path.empty())
    throw ContractError(
        fmt::format("operation must be '<METHOD> <path>', e.g. 'GET /api/orders' (got {})", quote_literal(given)));
  const std::string upper = to_upper(method);
  const bool known = std::ranges::find(methods, upper) != std::end(methods);
  // A blank in the path is refused because the blank is what separates method from path in the
  // key.
  if (!known || !path.starts_with('/') || contains(path, " "))
    throw ContractError(
        fmt::format("operation must be '<METHOD> <path>' with an absolute path (got {})", quote_literal(given)));
  return {.key = upper + " " + path, .method = to_lower(upper), .path = path};
}

// Sorted keys keep the hash the same when the same shape is written in another order. Anything but
// an object hashes like an empty one, so removing an operation that had content from the spec
// shows as a changed shape.
std::string shape_fingerprint(const Json& definition) {
  return sha256_hex(canonical_json(definition.is_object() ? definition : Json::object())).substr(0, 32);
}

// Names count as well as contents, and so does their order, so drift has to pass the list just as
// implement stored it.
std::string files_fingerprint(const Strings& files, const Path& project) {
  std::string bytes;
  for (const std::string& file : files) {
    bytes += file;
    const Path path = absolute_path(file, project);
    const std::optional<std::string> content = is_file(path) ? try_read_bytes(path) : std::nullopt;
    // The explicit length of 10 keeps the leading NUL, at which a plain literal would end. The
    // marker makes deleting a file change the hash.
    bytes += content ? *content : std::string("\0<missing>", 10);
  }
  return sha256_hex(bytes).substr(0, 32);
}

// Reads both documents under one hold of the lock, so they belong to the same save. For an absent
// file the default exists in memory only; nothing is written here.
Loaded load(const Path& project) {
  const ScopeExit lock = lock_contract(project);
  Json spec = read_document(spec_path(project), empty_spec());
  Json lock_file = read_document(lock_path(project),
                                 Json::object({{"version", 1}, {"updatedAt", now()}, {"operations", Json::object()}}));
  return {std::move(spec), std::move(lock_file)};
}

void save(Json& spec, Json& lock, const Path& project) {
  const ScopeExit guard = lock_contract(project);
  // Has to be asked before the spec is written, since afterwards the file exists and the step that
  // makes the folder committable would be skipped.
  const bool first = !entry_exists(spec_path(project));
  lock.set("updatedAt", now());
  const foundation::SaveOptions options{.indent = 2, .newline = true};
  foundation::save_json_atomic(spec_path(project), spec, options);
  foundation::save_json_atomic(lock_path(project), lock, options);
  if (first)
    foundation::ensure_project_path_committable(
        project, "contract",
        {"# qorvane_cli's project state stays ignored; the API contract does not. It is",
         "# the agreement between the frontend and backend agents, so it belongs in",
         "# review and in history like any other interface definition."});
}

Json propose(std::string_view operation, const Json& definition, const std::string& actor, const std::string& note,
             const Path& project) {
  const Operation op = normalize_operation(operation);
  if (!definition.is_object() || definition.empty())
    throw ContractError("definition must be a non-empty OpenAPI operation object");
  const ScopeExit guard = lock_contract(project);
  auto [spec, lock] = load(project);
  Json& paths = spec.slot("paths");
  if (!paths.is_object()) throw ContractError("paths in the spec is not an object");
  Json& at_path = paths.slot(op.path);
  // A new path starts as an empty object. On a known path only this method is replaced and the
  // others stay.
  if (at_path.is_null()) at_path = Json::object();
  if (!at_path.is_object()) throw ContractError(fmt::format("paths[{}] in the spec is not an object", op.path));
  at_path.set(op.method, definition);
  // Must be read before entry_of, which would create the entry and make every operation look
  // known.
  const bool existed = lock["operations"].has(op.key);
  Json& entry = entry_of(lock, op.key);
  const std::string was = existed ? state_of(entry) : "proposed";
  // Replacing a settled shape is noted as a counter-offer, with the state it had. From proposed or
  // drift the default note is plain "proposed". In each case the operation has to be agreed again
  // before it can be implemented.
  const bool counter = is_one_of(was, {"agreed", "implemented", "verified"});
  record(entry, "proposed", actor,
         !note.empty() ? note
         : counter     ? fmt::format("counter-offer (was {})", was)
                       : "proposed");
  entry.set("proposedBy", actor);
  entry.set("specHash", shape_fingerprint(definition));
  save(spec, lock, project);
  return Json::object(
      {{"ok", true}, {"operation", op.key}, {"state", "proposed"}, {"wasState", was}, {"specHash", entry["specHash"]}});
}

Json agree(std::string_view operation, const std::string& actor, const std::string& note, const Path& project) {
  const Operation op = normalize_operation(operation);
  const ScopeExit guard = lock_contract(project);
  auto [spec, lock] = load(project);
  const Json* definition = find_operation(spec, op);
  if (!definition) throw ContractError(op.key + " is not in the spec — propose it first");
  Json& entry = entry_of(lock, op.key);
  const std::string state = state_of(entry);
  // Drift can be agreed to as well, which accepts the shape now in the spec without a new
  // proposal.
  if (!is_one_of(state, {"proposed", "drift"}))
    throw ContractError(fmt::format("{} is {}, not proposed — re-propose it to change the shape", op.key, state));
  record(entry, "agreed", actor, note);
  entry.set("agreedBy", actor);
  // Hashed from the spec as it was just loaded, so an edit made to the file since the proposal is
  // part of what is agreed.
  entry.set("specHash", shape_fingerprint(*definition));
  save(spec, lock, project);
  return Json::object({{"ok", true}, {"operation", op.key}, {"state", "agreed"}});
}

Json implement(std::string_view operation, const std::string& actor, const Strings& files, const std::string& base_url,
               const std::string& note, const Path& project) {
  const Operation op = normalize_operation(operation);
  if (files.empty()) throw ContractError("name at least one file that implements this operation");
  const ScopeExit guard = lock_contract(project);
  auto [spec, lock] = load(project);
  const Json* definition = find_operation(spec, op);
  if (!definition) throw ContractError(op.key + " is not in the spec");
  const Json* existing = lock["operations"].find(op.key);
  // Any state other than proposed gets through, so an operation already implemented, verified or
  // in drift can be declared done again with new files.
  if (!existing || state_of(*existing) == "proposed")
    throw ContractError(op.key + " has not been agreed yet — agree to the shape before building it");
  // Missing files are collected first, so that a single error names them all.
  Strings missing;
  for (const std::string& file : files)
    if (!path_exists(absolute_path(file, project))) missing.push_back(file);
  if (!missing.empty()) throw ContractError("these files do not exist: " + join(missing, ", "));
  Json& entry = entry_of(lock, op.key);
  record(entry, "implemented", actor, note);
  entry.set("implementedBy", actor);
  entry.set("implFiles", files);
  // Both hashes are taken now and become the baseline for drift: any later change to these files
  // or to the shape differs from them.
  entry.set("implHash", files_fingerprint(files, project));
  entry.set("specHash", shape_fingerprint(*definition));
  // Without a new address the one from an earlier call stays, and probe goes on using it.
  if (!base_url.empty()) entry.set("baseUrl", base_url);
  save(spec, lock, project);
  return Json::object({{"ok", true}, {"operation", op.key}, {"state", "implemented"}, {"implHash", entry["implHash"]}});
}

// Compares the stored hashes with the present spec and files. Without `mark` it only reports; with
// it, the operations found move to the drift state.
Json drift(bool mark, const Path& project) {
  const ScopeExit guard = lock_contract(project);
  auto [spec, lock] = load(project);
  Json::Array findings;
  const Json& operations = lock["operations"];
  for (const std::string& key : sorted_keys(operations)) {
    const Json& entry = operations[key];
    std::optional<Operation> op;
    try {
      op = normalize_operation(key);
    } catch (const ContractError&) {
      // A key that is no valid operation is passed over, though it still counts in `checked`.
      continue;
    }
    const std::string state = state_of(entry);
    // A proposed operation has nothing settled to depart from, and one already in drift is not
    // reported again until another transition moves it on.
    if (!is_one_of(state, {"agreed", "implemented", "verified"})) continue;
    Strings reasons;
    const std::string spec_hash = entry["specHash"].str();
    if (!spec_hash.empty() && spec_hash != shape_fingerprint(operation_or_empty(spec, *op)))
      reasons.push_back("the declared shape changed after it was agreed");
    const Strings files = entry["implFiles"].strings();
    const std::string impl_hash = entry["implHash"].str();
    // An operation that is only agreed has no files or hash yet, so it is checked for its shape
    // alone.
    if (!files.empty() && !impl_hash.empty() && impl_hash != files_fingerprint(files, project))
      reasons.push_back("an implementing file changed after it was declared done");
    if (reasons.empty()) continue;
    findings.push_back(Json::object({{"operation", key}, {"wasState", state}, {"reasons", reasons}, {"files", files}}));
  }
  // Marking waits until the walk is over, because record changes the very entries the loop above
  // refers to.
  if (mark && !findings.empty()) {
    for (const Json& finding : findings)
      record(entry_of(lock, finding["operation"].str()), "drift", "drift-check",
             join(finding["reasons"].strings(), "; "));
    save(spec, lock, project);
  }
  const size_t checked = operations.size();
  return Json::object({{"ok", findings.empty()}, {"drifted", findings}, {"checked", checked}});
}

Json verify(std::string_view operation, const std::string& base_url, const Path& project, Seconds timeout) {
  // The lock is held only while loading, so slow servers do not block other transitions during the
  // requests.
  auto [spec, lock] = load(project);
  const Json& operations = lock["operations"];
  Strings targets;
  if (!operation.empty()) {
    const Operation op = normalize_operation(operation);
    // A named operation is probed whatever its state; without a name only implemented and verified
    // ones are.
    if (!operations.has(op.key)) throw ContractError(op.key + " is not in the contract");
    targets.push_back(op.key);
  } else {
    for (const auto& [key, entry] : operations.members()) {
      if (!is_one_of(state_of(entry), {"implemented", "verified"})) continue;
      // The result is unused: the call is there to throw on a malformed key before any request
      // goes out.
      normalize_operation(key);
      targets.push_back(key);
    }
  }
  if (targets.empty())
    return Json::object({{"ok", true}, {"results", Json::array()}, {"note", "nothing is implemented yet"}});

  std::vector<Probe> probes;
  for (const std::string& key : targets) probes.push_back(probe(key, spec, operations[key], base_url, timeout));

  // The requests are done; what is recorded is merged into the files as they are now.
  const ScopeExit guard = lock_contract(project);
  auto [fresh_spec, fresh_lock] = load(project);
  bool changed = false;
  bool all_ok = true;
  Json::Array results;
  for (Probe& each : probes) {
    const bool record_it = each.answered || each.result.take("_record").truthy();
    // An operation removed from the lock file during the requests is left out, since entry_of
    // would bring it back.
    if (record_it && fresh_lock["operations"].has(each.key)) {
      Json& entry = entry_of(fresh_lock, each.key);
      if (each.answered) {
        entry.set("lastVerify", each.result.take("_lastVerify"));
        // An answer settles the state either way, so an operation in drift returns to verified
        // once its response fits.
        record(entry, each.result["ok"].truthy() ? "verified" : "drift", "verify", each.note);
      } else {
        record(entry, state_of(entry), "verify", each.note);
      }
      changed = true;
    }
    each.result.erase("_lastVerify");
    all_ok = all_ok && each.result["ok"].truthy();
    results.push_back(std::move(each.result));
  }
  // When there was nothing to record the files are not rewritten and updatedAt keeps its value.
  if (changed) save(fresh_spec, fresh_lock, project);
  return Json::object({{"ok", all_ok}, {"results", results}});
}

// Load supplies an empty contract when there are no files, so `exists` is what tells a project
// without a contract from one whose contract is empty.
Json contract_status(const Path& project) {
  const auto [spec, lock] = load(project);
  Json counts = Json::object();
  for (const auto& [key, entry] : lock["operations"].members()) {
    const std::string state = state_of(entry);
    counts.set(state, counts[state].as_int() + 1);
  }
  return Json::object({{"ok", true},
                       {"path", contract_dir(project).string()},
                       {"exists", entry_exists(spec_path(project))},
                       {"counts", counts},
                       {"total", lock["operations"].size()},
                       {"updatedAt", lock["updatedAt"]}});
}

Json read(std::string_view operation, const std::string& state, const Path& project) {
  const auto [spec, lock] = load(project);
  const Json& operations = lock["operations"];
  if (!operation.empty()) {
    const Operation op = normalize_operation(operation);
    const Json* definition = find_operation(spec, op);
    const Json* entry = operations.find(op.key);
    // Being in one of the two documents is enough: a missing definition is returned as null, and a
    // missing lock entry as the state "unknown".
    if (!definition && !entry) throw ContractError(op.key + " is not in the contract");
    return Json::object({{"ok", true},
                         {"operation", op.key},
                         {"definition", definition ? *definition : Json()},
                         {"lock", entry ? *entry : Json::object({{"state", "unknown"}})}});
  }
  Json listed = Json::object();
  // The list follows the lock entries in key order, so an operation that stands only in the spec
  // appears only when asked for by name.
  for (const std::string& key : sorted_keys(operations)) {
    const Operation op = normalize_operation(key);
    const Json& entry = operations[key];
    if (!state.empty() && state_of(entry) != state) continue;
    const Json* definition = find_operation(spec, op);
    listed.set(key, Json::object({{"state", state_of(entry)},
                                  {"proposedBy", entry["proposedBy"]},
                                  {"implementedBy", entry["implementedBy"]},
                                  {"definition", definition ? *definition : Json()}}));
  }
  const size_t count = listed.size();
  return Json::object(
      {{"ok", true}, {"info", spec["info"]}, {"servers", spec["servers"]}, {"operations", listed}, {"count", count}});
}

Json mock_response(std::string_view operation, const Path& project) {
  const Operation op = normalize_operation(operation);
  const auto [spec, lock] = load(project);
  const Json* definition = find_operation(spec, op);
  if (!definition) throw ContractError(op.key + " is not in the spec");
  std::string chosen = "default";
  // Sorted order makes the lowest success status win: of 201, 200 and 404 it picks 200. With no
  // key starting in 2 it stays at "default".
  for (const std::string& key : sorted_keys((*definition)["responses"]))
    if (key.starts_with('2')) {
      chosen = key;
      break;
    }
  const Json& schema = (*definition)["responses"][chosen]["content"]["application/json"]["schema"];
  const Json body = schema.is_null() ? Json() : sample(schema, spec, 0);
  return Json::object({{"ok", true}, {"operation", op.key}, {"status", chosen}, {"body", body}});
}

// Walks value and schema together and extends the location on the way, giving places such as
// "response.items[2].id". An empty result means that nothing checked here was violated.
Strings schema_problems(const Json& value, const Json& schema, const std::string& location) {
  if (!schema.is_object()) return {};
  Strings problems;
  if (const Json* type = schema.find("type")) {
    const Strings types = type->is_array() ? type->strings() : Strings{type->str()};
    // With a list of types one match is enough. A mismatch returns at once, because checks of
    // members or elements would say nothing useful about a value of the wrong type.
    if (!std::ranges::any_of(types, [&](const std::string& each) { return type_matches(value, each); }))
      return {fmt::format("{}: expected {}, got {}", location, join(types, "/"), kind_of(value))};
  }
  if (value.is_object()) {
    for (const std::string& name : schema["required"].strings())
      if (!value.has(name)) problems.push_back(fmt::format("{}: missing required property '{}'", location, name));
    // Only properties present in the value are checked; an absent one is a problem only if
    // `required` names it, and undeclared ones are ignored.
    for (const auto& [name, property] : schema["properties"].members())
      if (const Json* field = value.find(name)) {
        Strings more = schema_problems(*field, property, location + "." + name);
        problems.insert(problems.end(), more.begin(), more.end());
      }
  }
  if (value.is_array() && schema["items"].is_object()) {
    const auto& items = value.items();
    for (size_t i = 0; i < std::min(items.size(), max_problems); ++i) {
      Strings more = schema_problems(items[i], schema["items"], fmt::format("{}[{}]", location, i));
      problems.insert(problems.end(), more.begin(), more.end());
    }
  }
  return problems;
}

}  // namespace qorvane::bridge::contracts
