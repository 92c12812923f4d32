#include "bridge/web_bridge.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "base/hash.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "bridge/gateway_proxy.hpp"
#include "bridge/live_view.hpp"
#include "bridge/local_exec.hpp"
#include "bridge/local_files.hpp"
#include "bridge/local_pty.hpp"
#include "bridge/tunnel.hpp"
#include "bridge/web_request.hpp"
#include "gateway/device.hpp"
#include "gateway/profiles.hpp"
#include "net/http_server.hpp"
#include "net/url.hpp"
#include "terminal/driven_instance.hpp"
#include "tools/coordination/coordinator.hpp"

namespace qorvane::bridge {

// State

struct WebBridge::State : std::enable_shared_from_this<WebBridge::State> {
  mutable std::mutex mutex;
  std::unique_ptr<net::HttpServer> server;
  std::shared_ptr<AgentRegistry> registry;
  EventSink previous_sink;
  Json session = Json::object();
  uint16_t port = 0;
  Path local_root;
  std::string local_alias;
  std::optional<AppProfile> profile;
  std::string token;
  std::string cookie_secret;  ///< what the login's cookies carry; made afresh by every start
  std::atomic<double> last_request{0};

  std::mutex local_mutex;
  std::set<std::string> local_ids;
  EventBuffer buffer;
  std::atomic<int64_t> last_generated_id{0};
  LocalExec exec;
  std::shared_ptr<LocalTerminals> terminals = std::make_shared<LocalTerminals>();

  void stamp() { last_request = Clock::now().time_since_epoch().count(); }

  /// What a request reads of the running bridge, copied under the lock in one place.
  struct Snapshot {
    std::shared_ptr<AgentRegistry> registry;
    std::optional<AppProfile> profile;
    Json session;
    Path root;  ///< empty without a registry
    std::string token;
    std::string cookie_secret;
    uint16_t port = 0;
  };
  Snapshot snapshot() const {
    const std::lock_guard lock(mutex);
    return {registry, profile, session, registry ? local_root : Path(), token, cookie_secret, port};
  }

  /// Puts the registry's own sink back and forgets the run: after a failed start, and at stop, which
  /// forgets the sign-in record too.
  void forget_run(bool with_session) {
    const std::lock_guard lock(mutex);
    if (registry) registry->set_sink(std::exchange(previous_sink, nullptr));
    registry = nullptr;
    if (with_session) session = Json::object();
    local_root.clear();
    local_alias.clear();
    profile.reset();
    cookie_secret.clear();
  }

  std::string effective_agent_id() const {
    const std::lock_guard lock(mutex);
    if (registry) {
      if (std::string id = registry->agent_id(); !id.empty()) return id;
    }
    return local_alias;
  }

  /// The registry's sink while the bridge runs: the events of its own requests go to the buffer.
  void sink(const Json::Array& events, const std::string& req_id) {
    if (events.empty()) return;
    bool local = false;
    {
      const std::lock_guard lock(local_mutex);
      local = !req_id.empty() && local_ids.contains(req_id);
    }
    if (!local) {
      EventSink previous;
      {
        const std::lock_guard lock(mutex);
        previous = previous_sink;
      }
      if (previous) previous(events, req_id);
      return;
    }
    Json::Array copies;
    bool final = false;
    for (Json event : events) {
      if (!event.has("reqId")) event.set("reqId", req_id);
      if (!event.has("meta")) event.set("meta", Json::object());
      final = final || event["type"].str() == "final";
      copies.push_back(std::move(event));
    }
    buffer.append(effective_agent_id(), copies);
    if (final) {
      const std::lock_guard lock(local_mutex);
      local_ids.erase(req_id);
    }
  }

  /// "local-" and the time in milliseconds, made distinct from the ids given before.
  std::string generate_id() {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    int64_t last = last_generated_id.load();
    int64_t next = 0;
    do {
      next = std::max(now, last + 1);
    } while (!last_generated_id.compare_exchange_weak(last, next));
    return "local-" + std::to_string(next);
  }
};

namespace {

constexpr std::string_view driven_refusal =
    "The bridge serves a person's page and the application's server, not a process that an agent may drive.";
constexpr std::string_view program_refusal =
    "The bridge serves a person's page and the application's server, not this program's own fetches, browsers or "
    "tool servers.";

/// The token stands for a person's page and the application's server. An agent may read it where it lies (the
/// application's terminal, its state, its environment), and would then answer the page's approvals itself: a
/// process that an agent may drive is not served, whatever it holds. Nor is the program itself, or a browser or
/// tool server it started: the program calls on no bridge, so what they connect with is a model's fetch, page or
/// tool call, whichever name or address of this machine it took.
std::optional<net::ServerResponse> refuse_peer(int socket) {
  const terminal::PeerStanding standing = terminal::peer_standing(socket);
  if (standing == terminal::PeerStanding::beyond) return std::nullopt;
  const std::string_view reason = standing == terminal::PeerStanding::driven ? driven_refusal : program_refusal;
  return net::ServerResponse{.status = 403,
                             .content_type = "application/json; charset=utf-8",
                             .body = Json::object({{"error", std::string(reason)}}).compact()};
}

std::string default_alias() { return fmt::format("local-{:x}", getpid()); }

std::string os_name() {
  utsname names{};
  return uname(&names) == 0 ? std::string(names.sysname) : std::string();
}

const Json& empty_models() {
  static const Json fallback = Json::object({{"models", Json::array()},
                                             {"providers", Json::array()},
                                             {"contextWindows", Json::object()},
                                             {"error", "model catalog unavailable — backend unreachable"}});
  return fallback;
}

bool valid_task_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

}  // namespace

std::string local_return_target(std::string_view asked, uint16_t port) {
  // Judged as a browser reads the header that carries it, without the blanks around it.
  const std::string trimmed = trim(asked, " \t");
  const std::string_view return_to = trimmed;
  if (return_to.empty()) return "/";
  if (std::ranges::any_of(return_to,
                          [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\'; })) {
    return "/";
  }
  const size_t end_of_scheme = return_to.find_first_of(":/?#");
  const bool has_scheme = end_of_scheme != std::string_view::npos && return_to[end_of_scheme] == ':';
  if (!has_scheme && !return_to.starts_with("//")) return std::string(return_to);
  const std::optional<net::Url> url = net::Url::parse(return_to);
  if (!url || !url->is_http() || url->has_credentials) return "/";
  const std::string authority = to_lower(url->authority);
  if (authority == fmt::format("127.0.0.1:{}", port) || authority == fmt::format("localhost:{}", port)) {
    return std::string(return_to);
  }
  return "/";
}

// Routing

namespace {

using State = WebBridge::State;
using StatePtr = std::shared_ptr<State>;

Json agent_entry(State& state, const State::Snapshot& run) {
  const std::string name = run.registry->agent_name();
  const std::string host = gateway::host_name();
  const char* shell = std::getenv("SHELL");
  Json entry = Json::object({{"id", state.effective_agent_id()},
                             {"name", or_default(name, "cli")},
                             {"hostname", host},
                             {"os", os_name()},
                             {"shell", shell ? shell : ""},
                             {"cwd", std::filesystem::current_path().string()},
                             {"status", "running"},
                             {"online", true},
                             {"parentId", Json()},
                             {"childIds", Json::array()},
                             {"terminal", run.registry->terminal_record()},
                             {"goal", fmt::format("CLI agent '{}' on {}", name, host)},
                             {"workspacePath", run.root.string()},
                             {"localBridge", true}});
  if (run.profile) entry.set("app", run.profile->name);
  return entry;
}

void handle_send(State& state, WebRequest& web, const std::string& path_id) {
  const State::Snapshot run = state.snapshot();
  if (!run.registry) return web.error(503, "local runtime unavailable");
  if (path_id != state.effective_agent_id()) return web.error(404, "unknown agent");
  const Json body = web.json_body();
  const std::string kind = body.has("kind") ? body["kind"].text() : "chat";
  std::string req_id = body["reqId"].is_null() ? body["id"].text() : body["reqId"].text();
  const Json payload = body["payload"].is_object() ? body["payload"] : Json::object();
  if (run.profile && !run.profile->allowed_kinds.contains(kind)) {
    return web.error(403, fmt::format("kind '{}' is not available to applications", kind));
  }
  if (req_id.empty()) req_id = state.generate_id();
  if (run.registry->stopping()) return web.error(503, "executor not ready");
  if (!run.registry->reserve(kind)) return web.error(429, "local runtime is busy");
  {
    const std::lock_guard lock(state.local_mutex);
    state.local_ids.insert(req_id);
  }
  run.registry->submit(Json::object({{"reqId", req_id}, {"kind", kind}, {"payload", payload}}));
  web.reply(200, Json::object({{"ok", true}, {"reqId", req_id}}));
}

void handle_updates(State& state, WebRequest& web, const std::string& path_id) {
  if (!state.snapshot().registry || path_id != state.effective_agent_id()) return web.error(404, "unknown agent");
  const std::optional<int64_t> since = Json(web.query("since")).to_int();
  if (!web.query("since").empty() && !since) return web.error(400, "'since' must be a whole number");
  EventBuffer::Since answer =
      state.buffer.get_since(path_id, static_cast<uint64_t>(std::max<int64_t>(0, since.value_or(0))));
  web.reply(200, Json::object({{"events", Json(std::move(answer.events))}, {"seq", static_cast<int64_t>(answer.seq)}}));
}

/// `/api/agents/<id>/<action>`: the id and the action, or nothing.
std::optional<std::pair<std::string, std::string>> agent_path(std::string_view path) {
  constexpr std::string_view prefix = "/api/agents/";
  if (!path.starts_with(prefix)) return {};
  const std::string_view rest = path.substr(prefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return std::pair{net::query_decode(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

bool valid_terminal_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == ':' || c == '-';
  });
}

/// The terminal and the live view are WebSockets, which no CORS rule guards.
bool refused_handshake(WebRequest& web) {
  if (web.same_origin_handshake()) return false;
  web.error(403, "cross-site request refused");
  return true;
}

void serve_pty(State& state, WebRequest& web) {
  if (refused_handshake(web)) return;
  if (to_lower(trim(web.header("upgrade"))) != "websocket" || trim(web.header("sec-websocket-key")).empty()) {
    return web.error(400, "expected a WebSocket upgrade");
  }
  const Path root = state.snapshot().root;
  if (root.empty()) return web.error(503, "local runtime unavailable");
  const std::string id = or_default(trim(web.query("id")), "pty-" + random_hex(12));
  if (!valid_terminal_id(id)) return web.error(400, "invalid session id");
  std::optional<int64_t> cols = Json(web.query("cols")).to_int();
  std::optional<int64_t> rows = Json(web.query("rows")).to_int();
  if (web.query("cols").empty()) cols = 80;
  if (web.query("rows").empty()) rows = 24;
  if (!cols || !rows) cols = 80, rows = 24;
  const std::optional<Path> asked = contain_path(root, web.query("cwd"));
  const Path cwd = asked && is_dir(*asked) ? *asked : root;
  const LocalTerminals::Opened opened =
      state.terminals->open(id, cwd, static_cast<int>(*cols), static_cast<int>(*rows));
  if (!opened.terminal) return web.error(503, or_default(opened.error, "cannot open a terminal"));
  web.serve_websocket(
      [&](net::Exchange& exchange) { LocalTerminals::serve(opened.terminal, exchange, opened.resumed); });
}

void serve_screen(State&, WebRequest& web) {
  if (!refused_handshake(web)) serve_live_view(web);
}

void serve_runtime(State& state, WebRequest& web) {
  const Path root = state.snapshot().root;
  web.reply(200, Json::object({{"topology", "loopback"},
                               {"agentId", root.empty() ? "" : state.effective_agent_id()},
                               {"root", root.string()},
                               {"surfaces", Json::object({{"fs", "/api/local-fs"},
                                                          {"exec", "/api/local-exec"},
                                                          {"pty", "/api/local-pty"},
                                                          {"proxy", "/api/local-proxy"},
                                                          {"screen", "/api/vnc"}})},
                               {"status", Json::object({{"execRunning", state.exec.running()},
                                                        {"terminals", state.terminals->status()}})}}));
}

void serve_agents(State& state, WebRequest& web) {
  const State::Snapshot run = state.snapshot();
  web.reply(200, run.registry ? Json::array({agent_entry(state, run)}) : Json::array());
}

void serve_session(State& state, WebRequest& web) {
  const Json session = state.snapshot().session;
  if (std::optional<Json> answer = advisory_read(session, "/api/auth/get-session")) return web.reply(200, *answer);
  if (!session["token"].truthy()) return web.reply(200, Json());
  web.reply(200, Json::object({{"user", Json::object({{"id", session["userId"]},
                                                      {"email", session["userEmail"]},
                                                      {"name", session["userName"]}})}}));
}

/// A read of the gateway that answers `fallback` when the gateway does not.
template <const Json& (*fallback)()>
void advisory(State& state, WebRequest& web) {
  web.reply(200, advisory_read(state.snapshot().session, web.path()).value_or(fallback()));
}

const Json& no_balance() {
  static const Json fallback = Json::object({{"balance", 0}, {"subscription", Json()}});
  return fallback;
}

const Json& no_usage() {
  static const Json fallback = Json::object({{"usage", Json::array()}, {"total", 0}});
  return fallback;
}

void serve_sign_in(State& state, WebRequest& web) {
  web.redirect(local_return_target(web.query("return_to"), state.snapshot().port));
}

void serve_approval(State& state, WebRequest& web) {
  const Json body = web.json_body();
  if (!state.exec.respond_approval(body["reqId"].text(), body.has("decision") ? body["decision"].text() : "reject")) {
    return web.error(404, "no such pending request");
  }
  web.reply(200, Json::object({{"ok", true}}));
}

void serve_abort(State& state, WebRequest& web) {
  if (!state.exec.abort(web.json_body()["reqId"].text())) return web.error(404, "no such request");
  web.reply(200, Json::object({{"ok", true}}));
}

void serve_exec(State& state, WebRequest& web) {
  const Json body = web.json_body();
  const State::Snapshot run = state.snapshot();
  const std::optional<Json> mode = run.registry ? run.registry->app_mode() : std::nullopt;
  const bool auto_approve = run.profile && mode && (*mode)["approval"].str() == "auto";
  EventWriter writer(web.stream(200, "text/event-stream"));
  try {
    state.exec.run(
        body, writer, [root = run.root](const std::string& given) { return contain_path(root, given); },
        run.registry ? run.registry->agent_id() : std::string(), auto_approve);
  } catch (const std::exception& error) {
    writer.event(Json::object({{"t", "final"}, {"status", "fail"}, {"error", error.what()}}));
  }
}

void serve_close_terminal(State& state, WebRequest& web) {
  web.reply(200, Json::object({{"ok", state.terminals->close(web.json_body()["id"].text())}}));
}

void serve_chat_stream(State& state, WebRequest& web) {
  const Json body = web.json_body();
  forward_stream(web, state.snapshot().session, body);
}

void serve_gateway_post(State& state, WebRequest& web) {
  forward_json(web, state.snapshot().session, "POST", web.path(), web.json_body());
}

using Handler = void (*)(State&, WebRequest&);

/// The endpoints of fixed paths.
const std::map<std::pair<std::string_view, std::string_view>, Handler>& fixed_routes() {
  static const std::map<std::pair<std::string_view, std::string_view>, Handler> routes{
      {{"GET", "/api/local-pty"}, serve_pty},
      {{"GET", "/api/vnc"}, serve_screen},
      {{"GET", "/api/local-runtime"}, serve_runtime},
      {{"GET", "/api/agents"}, serve_agents},
      {{"GET", "/api/auth/get-session"}, serve_session},
      {{"POST", "/api/auth/get-session"}, serve_session},
      {{"GET", "/api/balance"}, advisory<no_balance>},
      {{"GET", "/api/models"}, advisory<empty_models>},
      {{"GET", "/api/usage"}, advisory<no_usage>},
      {{"GET", "/api/sso/login"}, serve_sign_in},
      {{"POST", "/api/local-exec"}, serve_exec},
      {{"POST", "/api/local-exec/approval"}, serve_approval},
      {{"POST", "/api/local-exec/abort"}, serve_abort},
      {{"POST", "/api/local-pty/close"}, serve_close_terminal},
      {{"POST", "/api/ombrel/search"}, [](State&, WebRequest& web) { serve_search(web); }},
      {{"POST", "/api/search"}, [](State&, WebRequest& web) { serve_search(web); }},
      {{"POST", "/api/fetch"}, [](State&, WebRequest& web) { serve_fetch(web); }},
      {{"POST", "/api/chat/stream"}, serve_chat_stream},
      {{"POST", "/api/chat"}, serve_gateway_post},
      {{"POST", "/api/generate-image"}, serve_gateway_post},
      {{"POST", "/api/generate-video"}, serve_gateway_post},
  };
  return routes;
}

/// The endpoints whose path carries a value: each takes a request only when its path has its shape.
bool take_by_shape(State& state, WebRequest& web) {
  const std::string& path = web.path();
  const bool get = web.method() == "GET";
  if (const auto agent = agent_path(path)) {
    if (get && agent->second == "updates") return handle_updates(state, web, agent->first), true;
    if (!get && agent->second == "send") return handle_send(state, web, agent->first), true;
  }
  if (get && path.starts_with("/api/generate-video/") && valid_task_id(path.substr(20))) {
    const std::string task = "/api/generate-video/" + net::percent_encode(path.substr(20));
    return forward_json(web, state.snapshot().session, "GET", task, {}), true;
  }
  return serve_local_files(web, state.snapshot().root);
}

void dispatch(State& state, WebRequest& web) {
  const auto& routes = fixed_routes();
  if (const auto found = routes.find({web.method(), web.path()}); found != routes.end()) {
    return found->second(state, web);
  }
  if (take_by_shape(state, web)) return;
  if (web.method() == "GET") return web.error(503, "dist directory not configured");
  web.error(404, "not found");
}

void serve(const StatePtr& state, net::Exchange& exchange) {
  const State::Snapshot run = state->snapshot();
  WebRequest web(exchange, run.port);
  const std::string& method = web.method();
  if (!web.trusted_host()) return web.error(421, "local Ombrel bridge: host not allowed");
  if (method == "OPTIONS") return web.preflight();
  state->stamp();
  // A body is read by its declared length only: one sent in chunks would otherwise read as no body at all.
  if (!web.header("transfer-encoding").empty()) return web.error(411, "a request body must declare its Content-Length");
  if (web.path().starts_with("/api/local-proxy/"))
    return serve_tunnel(web, exchange, run.token, run.cookie_secret, !run.root.empty());
  if (method != "GET" && method != "POST") return web.error(405, "method not allowed");
  if (!web.authenticate(run.token, run.cookie_secret)) {
    return web.reply(
        403, Json::object({{"error", "authentication required"},
                           {"detail",
                            "open the Bridge login URL printed by /app start, which carries ?token=; API clients must "
                            "send Authorization: token <QORVANE_APP_TOKEN>"}}));
  }
  if (method == "POST") {
    if (!web.same_origin()) return web.error(403, "cross-site request refused");
    if (!web.json_content_type()) return web.error(415, "Content-Type must be application/json");
    if (const auto length = exchange.request().content_length; length && *length > max_body_bytes) {
      return web.error(413, "request body too large");
    }
  }
  dispatch(*state, web);
}

}  // namespace

// WebBridge

WebBridge::WebBridge() : state_(std::make_shared<State>()) {}

WebBridge::~WebBridge() { stop(); }

Outcome WebBridge::start(BridgeStart start) {
  if (is_running()) return Outcome::success("already running on " + url());
  {
    const std::lock_guard lock(state_->mutex);
    if (start.session) state_->session = start.session->is_object() ? *start.session : Json::object();
    state_->registry = start.registry;
    state_->profile = std::move(start.profile);
    state_->port = start.port;
    state_->local_alias = or_default(start.agent_id, default_alias());
    std::error_code ignored;
    state_->local_root = std::filesystem::canonical(std::filesystem::current_path(), ignored);
    state_->token = start.token.empty() ? fresh_token() : start.token;
    state_->cookie_secret = fresh_token();
  }
  state_->stamp();
  std::weak_ptr<State> weak = state_;
  EventSink previous = start.registry->set_sink([weak](const Json::Array& events, const std::string& req_id) {
    if (const auto state = weak.lock()) state->sink(events, req_id);
  });
  {
    const std::lock_guard lock(state_->mutex);
    state_->previous_sink = std::move(previous);
  }
  best_effort("attach the bridge to coordination", [] { tools::get_coord().attach_actor(bridge_actor); });
  auto server = std::make_unique<net::HttpServer>(
      net::HttpServerOptions{.max_connections = 64, .thread_name = "ombrel-gateway", .refuse = refuse_peer});
  server->fallback([weak](net::Exchange& exchange) {
    if (const auto state = weak.lock()) serve(state, exchange);
  });
  uint16_t bound = 0;
  try {
    bound = server->start(start.port);
  } catch (const std::exception& error) {
    best_effort("detach the bridge from coordination", [] { tools::get_coord().detach_actor(bridge_actor); });
    state_->forget_run(false);
    return Outcome::failure(fmt::format("cannot bind 127.0.0.1:{}: {}", start.port, error.what()));
  }
  {
    const std::lock_guard lock(state_->mutex);
    state_->port = bound;
    state_->server = std::move(server);
  }
  return Outcome::success("Ombrel gateway running at " + url());
}

void WebBridge::stop() {
  std::unique_ptr<net::HttpServer> server;
  {
    const std::lock_guard lock(state_->mutex);
    server = std::move(state_->server);
  }
  best_effort("shut down the bridge's commands", [&] { state_->exec.shutdown(); });
  best_effort("shut down the bridge's terminals", [&] { state_->terminals->shutdown(); });
  if (server) {
    best_effort("detach the bridge from coordination", [] { tools::get_coord().detach_actor(bridge_actor); });
    server->stop(3s);
  }
  state_->forget_run(true);
  {
    const std::lock_guard lock(state_->local_mutex);
    state_->local_ids.clear();
  }
  state_->buffer.clear();
}

bool WebBridge::is_running() const {
  const std::lock_guard lock(state_->mutex);
  return state_->server != nullptr;
}

std::string WebBridge::url(bool with_token, std::string_view path) const {
  const std::lock_guard lock(state_->mutex);
  if (!state_->server) return {};
  std::string url = fmt::format("http://127.0.0.1:{}", state_->port);
  const std::string_view trimmed = path.substr(std::min(path.size(), path.find_first_not_of('/')));
  if (!path.empty()) url += "/" + std::string(trimmed);
  if (with_token) {
    if (path.empty()) url += "/";
    url += "?token=" + net::percent_encode(state_->token);
  }
  return url;
}

std::string WebBridge::token() const {
  const std::lock_guard lock(state_->mutex);
  return state_->token;
}

uint16_t WebBridge::port() const {
  const std::lock_guard lock(state_->mutex);
  return state_->port;
}

double WebBridge::idle_seconds() const {
  return std::max(0.0, Clock::now().time_since_epoch().count() - state_->last_request.load());
}

std::shared_ptr<AgentRegistry> WebBridge::registry() const {
  const std::lock_guard lock(state_->mutex);
  return state_->registry;
}

bool WebBridge::push_unsolicited(const Json::Array& events) {
  if (events.empty() || !registry()) return false;
  Json::Array copies;
  for (Json event : events) {
    if (!event.has("meta")) event.set("meta", Json::object());
    if (!event.has("reqId")) event.set("reqId", Json());
    copies.push_back(std::move(event));
  }
  state_->buffer.append(state_->effective_agent_id(), copies);
  return true;
}

WebBridge& web_bridge() {
  static WebBridge bridge;
  return bridge;
}

}  // namespace qorvane::bridge
