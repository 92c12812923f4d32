/*
 * Reads application manifests, records which ones were approved, keeps launch state per workspace,
 * prepares directories for single users, and runs an application's command in a process group of
 * its own. Manifests go from discover_manifests through parse_manifest, which keeps the raw JSON
 * so that is_trusted can compare its digest with the one trust stored. Launch data lives in
 * state.json and runtime.json below state_root, where wait_runtime polls for what write_runtime
 * puts there. In memory there are the active application and the list of started processes, each
 * behind its own mutex; spawn_app_process fills the list and stop_app_processes empties it.
 */
#include "bridge/app_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "agents/roles.hpp"
#include "base/fd.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "base/sole_fd.hpp"
#include "base/utf8.hpp"
#include "foundation/accounts.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "net/url.hpp"
#include "runtime/tool_registry.hpp"
#include "terminal/child_registry.hpp"
#include "terminal/leftovers.hpp"
#include "terminal/process_table.hpp"

namespace qorvane::bridge::apps {

namespace {

constexpr size_t max_description_chars = 300;
constexpr size_t max_command_chars = 2000;
constexpr size_t max_prompt_chars = 8000;
// The refusal in parse_manifest spells this number out, so the two have to change together.
constexpr int max_sessions_limit = 200;

// parse_manifest refuses a manifest with a key outside this set, so a new field has to be listed
// here before it can be read.
const std::set<std::string> manifest_keys{
    "name",    "description",   "command",      "prompt",       "persistence",          "port",
    "app_url", "session_tools", "auto_approve", "max_sessions", "session_idle_minutes", "agent",
    "agents",  "terminals"};
// Shared by the main agent and the entries of agents; check_profile adds name, parent and terminal
// for the entries alone.
const std::set<std::string> profile_keys{"model",   "provider", "title",        "description",    "prompt",
                                         "profile", "tools",    "denied_tools", "capability_tags"};
const std::set<std::string> reserved_member_names{".", "..", "here", "term0", "current", "primary"};

// The name becomes a directory in state_dir and part of identifiers, so it has no slash and cannot
// begin with a dot, which rules out . and .. as well.
bool is_app_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!plain(name[0])) return false;
  return std::ranges::all_of(name.substr(1), [&](char c) { return plain(c) || c == '.' || c == '_' || c == '-'; });
}

// Lets . and .. through: validate_topology refuses them through reserved_member_names, and
// is_session_user by itself.
bool is_member_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

void make_private_dir(const Path& directory) {
  make_dirs(directory, 0700);
  std::error_code ignored;
  // Replaces the mode even of a directory that was there before, so a wider one is narrowed; a
  // failure to do so is ignored.
  std::filesystem::permissions(directory, std::filesystem::perms::owner_all, ignored);
}

void save_private(const Path& path, const Json& data) {
  make_private_dir(path.parent_path());
  foundation::save_json_atomic(path, data, {.mode = 0600});
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string sorted_keys(const std::set<std::string>& keys) { return join(keys, ", "); }

/// "" when every key is known; else the unknown ones, sorted.
std::set<std::string> unknown_keys(const Json& object, const std::set<std::string>& known) {
  std::set<std::string> unknown;
  for (const std::string& key : object.keys()) {
    if (!known.contains(key)) unknown.insert(key);
  }
  return unknown;
}

bool is_strict_int(const Json& value) { return value.is_int() && !value.is_bool(); }

std::string check_app_url(const std::string& text) {
  if (text.empty()) return {};
  std::string refusal = "app_url must be an absolute HTTP(S) URL without embedded credentials";
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) <= 32; })) return refusal;
  const std::optional<net::Url> url = net::Url::parse(text);
  if (!url || !url->is_http() || url->host.empty() || url->has_credentials) return refusal;
  if (url->port && (*url->port < 1 || *url->port > 65535)) return refusal;
  return {};
}

// Returns the first reason for refusal, or an empty string. parents and stationed grow from one
// call to the next, so the entries must be passed in manifest order, after validate_topology has
// checked their names.
std::string check_profile(const Json& profile, bool entry, std::set<std::string>& parents,
                          const std::set<std::string>& terminals, std::set<std::string>& stationed) {
  std::set<std::string> known = profile_keys;
  if (entry) known.insert({"name", "parent", "terminal"});
  if (const auto unknown = unknown_keys(profile, known); !unknown.empty()) {
    return "agent: unknown fields: " + sorted_keys(unknown);
  }
  for (const char* key : {"model", "provider", "title", "description", "prompt", "profile"}) {
    const Json* value = profile.find(key);
    if (value && (!value->is_string() || char_count(value->str()) > 8000)) {
      return fmt::format("agent.{} must be a string of at most 8000 characters", key);
    }
  }
  for (const char* key : {"tools", "denied_tools"}) {
    const Json* value = profile.find(key);
    if (!value) continue;
    if (std::string reason = validate_tool_names(*value); !reason.empty())
      return fmt::format("agent.{}: {}", key, reason);
    // validate_tool_names accepts a lone * as every tool, which here would deny all of them, hence
    // the extra check.
    if (std::string_view(key) == "denied_tools" && std::ranges::count(value->strings(), "*") > 0) {
      return "agent.denied_tools: list individual denied tools";
    }
  }
  if (const Json* tags = profile.find("capability_tags");
      tags && (!tags->is_array() || tags->strings().size() != tags->size())) {
    return "agent.capability_tags must be an array of strings";
  }
  if (const std::string role = profile["profile"].str(); !role.empty() && !agents::get_role(role)) {
    return "unknown agent profile: " + role;
  }
  if (!entry) return {};
  const Json& parent = profile.has("parent") ? profile["parent"] : Json("primary");
  if (!parent.is_string() || !parents.contains(parent.str()))
    return "agent.parent must name primary or an earlier agent";
  // Added only after its own parent was checked, so an agent can neither be its own parent nor
  // close a cycle. With a listed before b, b may name a as its parent; the other way round it is
  // refused.
  parents.insert(profile["name"].str());
  if (const Json* terminal = profile.find("terminal")) {
    if (!terminal->is_string() || !terminals.contains(terminal->str()))
      return "agent.terminal must name a declared terminal";
    if (!stationed.insert(terminal->str()).second) return "only one agent may be stationed in each terminal";
  }
  return {};
}

std::mutex active_mutex;
std::optional<ActiveApp> active_record;

/// A started application and the writing end of its lifeline, which only this process holds (no child forked here).
struct AppProcess {
  Child child;
  int64_t start = 0;  ///< the leader's, which tells its group from a later one of the same number
  SoleFd lifeline;
};

/// How long what the application started has to end after SIGTERM, once its instance has gone.
constexpr std::chrono::seconds app_grace{1};

// Guards children. It is held only to add an entry or to take the whole list, never while waiting
// for a process to end.
std::mutex children_mutex;
std::vector<AppProcess> children;

}  // namespace

// app_allowed_kinds starts from this set, so a kind added here is allowed to the application as
// well as to its sessions.
const std::set<std::string>& session_allowed_kinds() {
  static const std::set<std::string> kinds{"term-new", "term-open", "term-close", "approval-response",
                                           "chat",     "exec",      "abort",      "query",
                                           "webtest",  "delegate",  "disconnect", "analyze_site"};
  return kinds;
}

const std::set<std::string>& app_allowed_kinds() {
  static const std::set<std::string> kinds = [] {
    std::set<std::string> all = session_allowed_kinds();
    all.insert({"session-list", "session-open", "session-close"});
    return all;
  }();
  return kinds;
}

// Covers the resolved path and the content, so moving the file or changing a value gives a new
// digest, while key order and spacing do not count. The zero byte, which no path can contain,
// keeps the two parts from running together.
std::string AppManifest::digest() const {
  std::error_code ignored;
  const Path real = std::filesystem::weakly_canonical(source, ignored);
  return sha256_hex(real.string() + '\0' + raw.dump({.compact = true, .sorted = true}));
}

// Paths

Path state_root() { return foundation::active_home() / "app-state"; }
Path user_manifest_dir() { return foundation::active_home() / "apps"; }
Path project_manifest_dir(const Path& cwd) { return cwd / ".qorvane" / "apps"; }

// The path is resolved before hashing, so a link and its target give the same key. Only 16 hex
// digits are kept, short enough for a directory name and for the identifiers in ensure_state.
std::string workspace_key(const Path& root) {
  std::error_code ignored;
  const Path real = std::filesystem::weakly_canonical(absolute_path(expand_user(root.string())), ignored);
  return sha256_hex(real.string()).substr(0, 16);
}

// For an application called notes this is app-state/notes/ and the 16 digits, so each workspace
// keeps a state of its own.
Path state_dir(const std::string& app, const Path& root) { return state_root() / app / workspace_key(root); }
std::string terminal_command(const std::string& app) { return std::string(terminal_command_prefix) + app; }
bool is_app_terminal(const std::string& command, const std::string& app) { return command == terminal_command(app); }

// Launch state and runtime file

Json load_state(const Path& directory) {
  Json state = foundation::load_json(directory / "state.json", Json::object());
  return state.is_object() ? state : Json::object();
}

void save_state(const Path& directory, const Json& data) { save_private(directory / "state.json", data); }

Json update_state(const Path& directory, const Json& fields) {
  Json state = load_state(directory);
  state.merge(fields);
  save_state(directory, state);
  return state;
}

// Builds and saves the state of a launch. A persistent launch takes over the token, port and
// identifiers that a persistent one left in the file; any other launch gets fresh ones.
std::pair<Path, Json> ensure_state(const std::string& app, const Path& root, bool persistent) {
  const Path directory = state_dir(app, root);
  const std::string key = workspace_key(root);
  Json previous = persistent ? load_state(directory) : Json::object();
  // Both kinds of launch save to the same state.json, so the stored flag tells whether its
  // identifiers may be reused.
  if (!(previous["persistent"] == Json(true))) previous = Json::object();
  // The random tail keeps two passing launches in one workspace from sharing a conversation or
  // terminal identifier.
  const std::string suffix = persistent ? key : key + "-" + random_hex(8);
  auto kept = [&](std::string_view field, Json fresh) {
    const Json& value = previous[field];
    return value.truthy() ? value : fresh;
  };
  std::error_code ignored;
  const Json state = Json::object({
      {"app", app},
      {"root", std::filesystem::weakly_canonical(absolute_path(root), ignored).string()},
      {"persistent", persistent},
      {"token", kept("token", fresh_token())},
      {"port", kept("port", Json())},
      {"local_agent_id", kept("local_agent_id", "local-" + app + "-" + suffix)},
      {"conversation_id", kept("conversation_id", "app-" + app + "-" + suffix)},
      {"terminal_id", kept("terminal_id", "app-" + app + "-" + suffix)},
      {"remote_agent_id", kept("remote_agent_id", "")},
      {"created_at", kept("created_at", now_seconds())},
  });
  save_state(directory, state);
  return {directory, state};
}

void write_runtime(const Path& directory, const std::string& launch_id, const Json& fields) {
  // The launch_id lets wait_runtime tell this record from one an earlier launch left in the same
  // file.
  Json runtime = Json::object({{"launch_id", launch_id}, {"pid", getpid()}, {"updated_at", now_seconds()}});
  runtime.merge(fields);
  save_private(directory / "runtime.json", runtime);
}

Json read_runtime(const Path& directory) {
  Json runtime = foundation::load_json(directory / "runtime.json", Json::object());
  return runtime.is_object() ? runtime : Json::object();
}

void clear_runtime(const Path& directory) {
  best_effort("remove a stale runtime record", [&] { remove_file(directory / "runtime.json"); });
}

Json wait_runtime(const Path& directory, const std::string& launch_id, Seconds timeout,
                  const std::function<bool()>& alive, Seconds poll) {
  const TimePoint deadline = Clock::now() + timeout;
  while (true) {
    Json runtime = read_runtime(directory);
    const std::string status = runtime["status"].str();
    // The record is looked at before liveness and deadline, so a result found in it wins over
    // both, and a timeout of zero still gets one look. A record with another launch_id counts as
    // none.
    if (runtime["launch_id"].str() == launch_id && (status == "ready" || status == "error")) return runtime;
    if (alive && !alive()) return Json::object({{"status", "exited"}});
    if (Clock::now() >= deadline) return Json::object({{"status", "timeout"}});
    std::this_thread::sleep_for(poll);
  }
}

// Manifests

std::string validate_tool_names(const Json& value) {
  if (!value.is_array() || value.strings().size() != value.size()) return "must be an array of tool names";
  const Strings names = value.strings();
  // A lone * stands for every tool and is not looked up; beside other names it is looked up like
  // any tool name. An empty array passes.
  if (names == Strings{"*"}) return {};
  std::set<std::string> unknown;
  for (const std::string& name : names) {
    if (!runtime::get_registry().get(name)) unknown.insert(name);
  }
  return unknown.empty() ? std::string() : "unknown tools: " + sorted_keys(unknown);
}

// Works in two passes. The first collects the names of both groups, because an agent may refer to
// any terminal; the second checks the profiles in order, because a parent has to come first.
// Agents and terminals have separate name sets, so one of each may share a name.
std::string validate_topology(const Json& data) {
  const Json agent = data.has("agent") ? data["agent"] : Json::object();
  if (!agent.is_object()) return "agent must be an object";
  std::map<std::string, std::set<std::string>> names;
  for (const char* group : {"agents", "terminals"}) {
    const Json list = data.has(group) ? data[group] : Json::array();
    if (!list.is_array() || list.size() > 200 ||
        std::ranges::any_of(list.items(), [](const Json& item) { return !item.is_object(); })) {
      return fmt::format("{} must be an array of at most 200 objects", group);
    }
    for (const Json& item : list.items()) {
      const Json& name = item["name"];
      if (!name.is_string() || !is_member_name(name.str()) || reserved_member_names.contains(name.str())) {
        return fmt::format("{}: invalid or reserved name", group);
      }
      if (!names[group].insert(name.str()).second) return fmt::format("{}: duplicate name", group);
    }
  }
  std::set<std::string> parents{"primary"};
  std::set<std::string> stationed;
  // With entry false the check returns before parent and terminal are looked at, so the main agent
  // leaves both sets as they are.
  if (std::string reason = check_profile(agent, false, parents, names["terminals"], stationed); !reason.empty()) {
    return reason;
  }
  for (const Json& entry : data["agents"].items()) {
    if (std::string reason = check_profile(entry, true, parents, names["terminals"], stationed); !reason.empty()) {
      return reason;
    }
  }
  for (const Json& terminal : data["terminals"].items()) {
    if (!unknown_keys(terminal, {"name", "command", "cwd"}).empty()) return "terminal fields are name, command, cwd";
    for (const char* key : {"command", "cwd"}) {
      const Json* value = terminal.find(key);
      if (value && (!value->is_string() || trim(value->str()).empty())) {
        return fmt::format("terminal.{} must be a non-empty string", key);
      }
    }
  }
  return {};
}

// Gives either a manifest and an empty reason, or no manifest and the first reason found. Fields
// are filled in along the way, but a half-filled manifest never leaves the function.
std::pair<std::optional<AppManifest>, std::string> parse_manifest(const Json& data, const std::string& source,
                                                                  const std::string& scope) {
  auto refuse = [](std::string reason) { return std::pair{std::optional<AppManifest>(), std::move(reason)}; };
  if (!data.is_object()) return refuse("manifest must be a JSON object");
  if (const auto unknown = unknown_keys(data, manifest_keys); !unknown.empty()) {
    return refuse("unknown field(s): " + sorted_keys(unknown));
  }
  AppManifest manifest;
  if (!data["name"].is_string() || !is_app_name(data["name"].str())) {
    return refuse("name must match [a-z0-9][a-z0-9._-]{0,31}");
  }
  manifest.name = data["name"].str();
  if (manifest.name == "term0") return refuse("'term0' is reserved");
  const std::vector<std::tuple<const char*, size_t, std::string*>> texts{
      {"description", max_description_chars, &manifest.description},
      {"command", max_command_chars, &manifest.command},
      {"prompt", max_prompt_chars, &manifest.prompt}};
  for (const auto& [key, limit, target] : texts) {
    const Json& value = data[key];
    // Only a missing key is skipped: an explicit null goes on and is refused as not being a
    // string. For port below, null and missing are alike.
    if (value.is_null() && !data.has(key)) continue;
    if (!value.is_string()) return refuse(fmt::format("{} must be a string", key));
    if (char_count(value.str()) > limit) return refuse(fmt::format("{} is longer than {} characters", key, limit));
    *target = trim(value.str());
  }
  const Json persistence = data.has("persistence") ? data["persistence"] : Json("none");
  if (persistence != Json("none") && persistence != Json("workspace")) {
    return refuse("persistence must be one of none, workspace");
  }
  manifest.persistence = persistence.str();
  if (const Json& port = data["port"]; !port.is_null()) {
    if (!is_strict_int(port) || port.as_int() < 1 || port.as_int() > 65535)
      return refuse("port must be an integer 1-65535");
    manifest.port = static_cast<int>(port.as_int());
  }
  if (data.has("app_url")) {
    if (!data["app_url"].is_string()) return refuse("app_url must be an HTTP(S) URL string");
    if (std::string reason = check_app_url(data["app_url"].str()); !reason.empty()) return refuse(reason);
    manifest.app_url = data["app_url"].str();
  }
  // Leaving the field out gives shell.exec, while an empty array gives no tools.
  const Json tools = data.has("session_tools") ? data["session_tools"] : Json::array({"shell.exec"});
  if (!tools.is_array() || tools.strings().size() != tools.size()) {
    return refuse("session_tools must be a list of tool names");
  }
  if (std::string reason = validate_tool_names(tools); !reason.empty()) return refuse("session_tools: " + reason);
  manifest.session_tools.clear();
  for (const std::string& tool : tools.strings()) {
    if (std::ranges::find(manifest.session_tools, tool) == manifest.session_tools.end()) {
      manifest.session_tools.push_back(tool);
    }
  }
  if (std::string reason = validate_topology(data); !reason.empty()) return refuse(reason);
  if (data.has("auto_approve") && !data["auto_approve"].is_bool()) return refuse("auto_approve must be true or false");
  manifest.auto_approve = data["auto_approve"].as_bool();
  if (data.has("max_sessions")) {
    const Json& value = data["max_sessions"];
    if (!is_strict_int(value) || value.as_int() < 1 || value.as_int() > max_sessions_limit) {
      return refuse("max_sessions must be an integer 1-200");
    }
    manifest.max_sessions = static_cast<int>(value.as_int());
  }
  if (data.has("session_idle_minutes")) {
    const Json& value = data["session_idle_minutes"];
    // The upper bound is seven days: 7 times 24 times 60 is 10080 minutes.
    if (!is_strict_int(value) || value.as_int() < 0 || value.as_int() > 10080) {
      return refuse("session_idle_minutes must be an integer 0-10080 (0 = never)");
    }
    manifest.session_idle_minutes = static_cast<int>(value.as_int());
  }
  if (data.has("agent")) manifest.agent = data["agent"];
  if (data.has("agents")) manifest.agents = data["agents"];
  if (data.has("terminals")) manifest.terminals = data["terminals"];
  manifest.scope = scope;
  manifest.source = source;
  // digest hashes this, so it has to stay the data as read, with no defaults filled in.
  manifest.raw = data;
  return {std::move(manifest), ""};
}

Discovery discover_manifests(const Path& cwd) {
  Discovery found;
  for (const auto& [scope, directory] : {std::pair<std::string, Path>{"user", user_manifest_dir()},
                                         std::pair<std::string, Path>{"project", project_manifest_dir(cwd)}}) {
    std::vector<Path> files;
    try {
      for (const Path& path : list_dir(directory)) {
        if (path.extension() == ".json") files.push_back(path);
      }
    } catch (const std::exception&) {
      // A directory whose listing throws is passed over without a problem being noted, and the
      // other one is still read.
      continue;
    }
    std::ranges::sort(files, [](const Path& a, const Path& b) { return a.filename() < b.filename(); });
    for (const Path& path : files) {
      Json data;
      try {
        data = Json::parse(read_bytes(path));
      } catch (const std::exception& error) {
        // One unreadable or malformed file becomes a problem entry, and the rest are still loaded.
        found.problems.push_back(fmt::format("{}: {}", path.string(), error.what()));
        continue;
      }
      auto [manifest, reason] = parse_manifest(data, path.string(), scope);
      if (!manifest) {
        found.problems.push_back(fmt::format("{}: {}", path.string(), reason));
        continue;
      }
      // The project directory is read second, so its manifest replaces a user one of the same
      // name; within a directory the later file name wins.
      found.manifests.insert_or_assign(manifest->name, std::move(*manifest));
    }
  }
  return found;
}

// Trust

namespace {
Path trust_file() { return state_root() / "trust.json"; }
Json trust_records() {
  Json records = foundation::load_json(trust_file(), Json::object());
  return records.is_object() ? records : Json::object();
}
}  // namespace

// Records are kept by name but count only while the digest matches, so an edited or moved manifest
// has to go through trust again, and a second manifest of the same name takes over the record.
bool is_trusted(const AppManifest& manifest) {
  const Json record = trust_records()[manifest.name];
  return record.is_object() && record["digest"].str() == manifest.digest();
}

void trust(const AppManifest& manifest) {
  Json records = trust_records();
  records.set(
      manifest.name,
      Json::object({{"digest", manifest.digest()}, {"source", manifest.source}, {"trusted_at", now_seconds()}}));
  save_private(trust_file(), records);
}

bool revoke(const std::string& name) {
  Json records = trust_records();
  if (!records.erase(name)) return false;
  save_private(trust_file(), records);
  return true;
}

// Per-user sessions

bool is_session_user(std::string_view user) { return is_member_name(user) && user != "." && user != ".."; }

std::string session_terminal_name(const std::string& app, const std::string& user) { return app + ".u." + user; }

// A persistent user comes back to users/u1, while a passing one gets sessions/u1- and a random
// tail at each call. remove_session_dir goes by the name sessions, so the two must agree.
std::pair<Path, Path> session_dirs(const Path& app_state_dir, const std::string& user, bool persistent) {
  const Path base =
      app_state_dir / (persistent ? "users" : "sessions") / (persistent ? user : user + "-" + random_hex(8));
  make_private_dir(base);
  make_private_dir(base / "home");
  make_private_dir(base / "work");
  return {base / "home", base / "work"};
}

void link_credentials(const Path& home) {
  const Path own = foundation::active_home();
  if (const std::string user_id = foundation::account_user_id(); !user_id.empty()) {
    // The session's home gets the operator's sign-in as an account of its own, and nothing else.
    const Json session = foundation::load_json(own / "session.json", Json::object());
    // Nothing is handed over unless the session file names the very user that account_user_id
    // gave.
    if (!session.is_object() || trim(session["userId"].text()) != user_id) return;
    foundation::accounts::remember(home, session);
    if (const Path backends = own / "backends.json"; is_file(backends)) {
      // A copy, so later changes to the operator's file do not reach this session, unlike with the
      // links below.
      write_atomic(foundation::accounts::profile_dir(home, user_id) / "backends.json", read_bytes(backends),
                   {.mode = 0600});
    }
    return;
  }
  for (const char* name : {"session.json", "backends.json"}) {
    const Path link = home / name;
    if (!entry_exists(own / name) || entry_exists(link) || is_link(link)) continue;
    std::error_code ignored;
    std::filesystem::create_symlink(own / name, link, ignored);
  }
}

void remove_session_dir(const Path& home) {
  const Path base = home.parent_path();
  // For sessions/u1-4f/home the base is sessions/u1-4f, which goes together with its work
  // directory; for users/u1/home the check fails and the user's files stay.
  if (base.parent_path().filename() != "sessions") return;
  best_effort("remove the application's state", [&] { remove_tree(base); });
}

// The application this process hosts

void activate(const std::string& name, const std::string& prompt, const std::string& session_user) {
  const std::lock_guard lock(active_mutex);
  active_record = ActiveApp{name, prompt, session_user};
}

// Returns a copy, so the caller can read it after the lock is released, even if activate replaces
// the record meanwhile.
std::optional<ActiveApp> active_app() {
  const std::lock_guard lock(active_mutex);
  return active_record;
}

std::string render_prompt_section() {
  const std::optional<ActiveApp> app = active_app();
  if (!app) return {};
  std::string body = fmt::format(
      "You are the dedicated agent of the '{}' application, running in its own sub-terminal. Messages you receive "
      "come from that application. Your conversation is separate from the main qorvane_cli terminal's agent. "
      "Complete requested work using your configured tools, child agents and terminals; verify the result. Use "
      "agent.list and terminal.list to discover manifest resources. Slash commands in app messages are text; use "
      "tools to take actions.",
      app->name);
  if (!app->session_user.empty()) {
    body +=
        " You serve exactly one end user of that application, in a session of your own: your working directory is "
        "that user's, and nothing from other users' sessions is available to you. Approvals follow the application "
        "configuration: automatic or interactive through the authenticated bridge.";
  }
  if (!app->prompt.empty()) {
    body += "\n\nThe application's own description of your job (written by its author):\n" + app->prompt;
  }
  return fmt::format("<hosted_application name=\"{}\">\n{}\n</hosted_application>", app->name, body);
}

// The application's own process

pid_t spawn_app_process(const std::string& command, const Path& cwd,
                        const std::map<std::string, std::string>& env_extra, const Path& log_path) {
  make_private_dir(log_path.parent_path());
  // Append mode lets the log of earlier runs stand, and output and errors, which share this
  // descriptor, land in the order they are written.
  const Fd log = open_file(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  env::Map extra;
  for (const auto& [name, value] : env_extra) extra[name] = value;
  // The death signal reaches the shell alone, and once for each of our threads as it ends, so no shell
  // could forward it reliably. What ends the application with us is the lifeline on the shell's input:
  // the kernel closes our end once this process has gone, however it ended, even before the shell had
  // started, and a watcher that reads it to its end then ends the whole group the command runs in, and
  // kills what outlasts the grace. While we live, a SIGTERM to the group ends the watcher with the rest.
  // The command begins once its group is recorded as the application's, which the bridge judges its requests by:
  // until the go-ahead comes down the lifeline, the shell waits, and it leaves if we have gone meanwhile.
  const std::string guarded = fmt::format(
      "read _ || exit 1\nexec 3<&0 </dev/null\n(trap 'exit 0' TERM; read _ <&3; trap '' TERM; kill -TERM 0; sleep {}; "
      "kill -KILL 0) "
      "&\nwatcher=$!\nexec 3<&-\n(\n{}\n) & wait $!\nstatus=$?\nkill $watcher 2>/dev/null\nexit $status",
      app_grace.count(), command);
  // Only this process may hold the writing end. A copy in another process would keep the pipe open
  // after we had gone, and the watcher would never read to its end.
  SolePipe lifeline = make_sole_pipe(PipeEnd::write);
  // The shell needs a group of its own because kill 0 in the script goes to the sender's whole
  // group, which would otherwise include us. The watcher ignores SIGTERM before it sends it, so
  // that it lives to send SIGKILL.
  const Child child = spawn({.argv = {"/bin/sh", "-c", guarded},
                             .cwd = cwd,
                             .extra_env = extra,
                             .in = lifeline.theirs.get(),
                             .out = log.get(),
                             .err = log.get(),
                             .group = ProcessGroup::own_session,
                             .death_signal = SIGTERM});
  best_effort("register the application's process group",
              [&] { terminal::child_registry::register_group(child.pid(), "app"); });
  // This newline is the go-ahead that the shell's first read waits for, so it must come after the
  // registration above.
  write_all(lifeline.ours.get(), "\n");
  {
    const std::lock_guard lock(children_mutex);
    // The writing end has to outlive this function: if it closed here, the watcher would end the
    // application at once. The start ticks go with the child so that stop_app_processes can name
    // the right group.
    children.push_back({child, terminal::start_ticks(child.pid()).value_or(0), std::move(lifeline.ours)});
  }
  return child.pid();
}

void stop_app_processes(Seconds timeout) {
  std::vector<AppProcess> stopping;
  {
    const std::lock_guard lock(children_mutex);
    // Taking the list out lets the waiting below run without the lock, and a second call finds
    // nothing left to stop.
    stopping.swap(children);
  }
  // The whole group, the watcher with it: the shell may end at once and leave a child that ignores SIGTERM.
  for (const AppProcess& app : stopping) app.child.signal(SIGTERM);
  // One deadline serves every application, and all were signalled before it begins, so with three
  // of them and 5 seconds the time allowed is 5 in total, not 15.
  const Deadline deadline(timeout);
  for (const AppProcess& app : stopping) terminal::kill_group_at(app.child, app.start, deadline);
  // Reaps each shell. stopping holds the lifelines until the function returns, so they close after
  // this.
  for (const AppProcess& app : stopping) app.child.wait(1s);
}

}  // namespace qorvane::bridge::apps
