#include "web/browser/session.hpp"

#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"
#include "web/address_rule.hpp"
#include "web/untrusted.hpp"

namespace qorvane::web {
namespace {

constexpr size_t kept_messages = 200;
constexpr size_t kept_body_chars = 4000;
/// How long a page that runs no script of its own takes to answer a trivial question, at most.
constexpr Seconds responsive_within = 2s;

std::string console_text(const Json& args) {
  Strings parts;
  for (const Json& arg : args.items()) {
    if (arg.has("value")) {
      parts.push_back(arg["value"].text());
    } else {
      parts.push_back(arg["description"].str_or(arg["type"].str()));
    }
  }
  return join(parts, " ");
}

std::string level_of(const std::string& type) {
  if (type == "warning" || type == "warn") return "warning";
  if (is_one_of(type, {"error", "assert"})) return "error";
  if (is_one_of(type, {"info", "debug"})) return type;
  return "log";
}

bool has_readable_body(std::string_view mime) {
  return contains(mime, "json") || mime.starts_with("text/") || contains(mime, "javascript") || contains(mime, "xml") ||
         contains(mime, "x-www-form-urlencoded");
}

/// The icon that the browser asks for by itself: its absence is no error of the page.
bool is_default_icon(const std::string& url) {
  const auto parsed = net::Url::parse(url);
  return parsed && parsed->path == "/favicon.ico";
}

Json request_patterns() {
  return Json::object({{"patterns", Json::array({Json::object({{"urlPattern", "*"}, {"requestStage", "Request"}})})}});
}

StackOptions through_proxy(StackOptions options, const GateProxy& proxy) {
  options.proxy_port = proxy.port();
  return options;
}

}  // namespace

BrowserSession::BrowserSession(std::string name, const StackOptions& options)
    : name_(std::move(name)),
      proxy_(std::make_unique<GateProxy>(
          GateRules{.allowed = [this](const sockaddr& address) { return address_allowed(address, allow_local); },
                    .refused =
                        [this](const std::string& target) {
                          std::lock_guard lock(captures_mutex_);
                          push_capture(captures_.network,
                                       Json::object({{"url", target}, {"error", "refused by the address rule"}}));
                        }})),
      stack_(through_proxy(options, *proxy_)),
      page_(std::make_unique<Page>(*this)) {
  cdp_ = std::make_unique<CdpConnection>(
      stack_.websocket_url(), [this](const std::string& method, const Json& params, const std::string& session) {
        on_event(method, params, session);
      });
  worker_ = named_thread("browser-worker", [this] { work(); });
  checker_ = named_thread("browser-checks", [this] {
    while (auto check = checks_.pop({}, stop_)) (*check)();
  });
  try {
    // The first target, as the rest of the start, ends on the caller's interrupt.
    const std::optional<Event>& cancel = options.cancel;
    const auto call = [&](const std::string& method, const Json& params = Json::object(),
                          const std::string& session = {}) { return cdp_->call(method, params, session, 30s, cancel); };
    const Json targets = call("Target.getTargets");
    std::string target;
    for (const Json& each : targets["targetInfos"].items()) {
      if (each["type"].str() == "page") target = each["targetId"].str();
    }
    if (target.empty()) target = call("Target.createTarget", Json::object({{"url", "about:blank"}}))["targetId"].str();
    const std::string attached =
        call("Target.attachToTarget", Json::object({{"targetId", target}, {"flatten", true}}))["sessionId"].str();
    tabs_.set({{.target = target, .session = attached, .lifecycle = {}}});
    const auto enable = [&](const std::string& method, const Json& params = Json::object()) {
      call(method, params, attached);
    };
    enable("Page.enable");
    enable("Page.setLifecycleEventsEnabled", Json::object({{"enabled", true}}));
    enable("Runtime.enable");
    enable("Log.enable");
    enable("Network.enable");
    enable("Fetch.enable", request_patterns());
    // Pop-ups and workers are targets of their own: each waits until its requests pass the same gate.
    const Json attach = Json::object({{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
    call("Target.setAutoAttach", attach);
    enable("Target.setAutoAttach", attach);
    call("Browser.setDownloadBehavior", Json::object({{"behavior", "deny"}}));
  } catch (...) {
    close();
    throw;
  }
}

BrowserSession::~BrowserSession() { close(); }

bool BrowserSession::is_alive() const { return !closed_ && stack_.browser_running() && cdp_ && cdp_->is_open(); }

void BrowserSession::close() {
  const std::lock_guard closing(close_mutex_);  // a second caller waits until the first is done
  {
    std::lock_guard lock(run_mutex_);
    closed_ = true;
  }
  if (stop_.is_set()) return;
  stop_.set();
  if (cdp_) cdp_->shutdown();
  if (worker_.joinable()) worker_.join();
  if (checker_.joinable()) checker_.join();
  stack_.stop();
  proxy_.reset();
}

void BrowserSession::work() {
  // After `close` the queued jobs still run, and fail at their first call to the closed browser.
  while (auto job = jobs_.pop({}, stop_)) (*job)();
}

void BrowserSession::stop_spinning_script() {
  try {
    cdp_->call("Runtime.evaluate", Json::object({{"expression", "0"}}), current_page().session, responsive_within);
  } catch (const TimeoutError&) {
    // Ends the script that runs now; the question above runs after it, and no later script is touched.
    best_effort("stop the page's script",
                [&] { cdp_->send("Runtime.terminateExecution", Json::object(), current_page().session); });
  } catch (const Error&) {  // NOLINT(bugprone-empty-catch): the browser is gone or refused, no script to stop
  }
}

Json BrowserSession::run(const Job& job, const std::optional<Event>& cancel) {
  struct Outcome {
    Event done;
    Json result;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  {
    std::lock_guard lock(run_mutex_);
    if (closed_) throw BrowserError(fmt::format("the browser session '{}' is closed", name_));
    const Event watched = cancel ? Event::any_of({*cancel, stop_}) : stop_;
    jobs_.push([this, &job, watched, outcome]() mutable {
      try {
        page_->cancel = watched;
        outcome->result = job(*page_);
      } catch (const TimeoutError&) {
        outcome->error = std::current_exception();
        stop_spinning_script();
      } catch (...) {
        outcome->error = std::current_exception();
      }
      // The caller is left the only owner before it wakes, so the error it rethrows is never freed here,
      // beside it.
      const Event done = outcome->done;
      outcome.reset();
      done.set();
    });
  }
  // The job refers to the caller's frame, so it is always waited for. Every wait inside it ends on
  // the interrupt or on `close`, and every call to the browser has its time-out.
  outcome->done.wait();
  if (outcome->error) std::rethrow_exception(outcome->error);
  return outcome->result;
}

void BrowserSession::push_capture(std::deque<Json>& list, Json record) {
  record.set("time", unix_time());
  list.push_back(std::move(record));
  while (list.size() > kept_messages) list.pop_front();
}

void BrowserSession::on_event(const std::string& method, const Json& params, const std::string& session) {
  // Until the page is attached, nothing the browser tells can be the page's.
  if (current_page().session.empty()) return;
  const std::string_view domain = std::string_view(method).substr(0, method.find('.'));
  if (method == "Fetch.requestPaused") {
    checks_.push([this, params, session] { gate_request(params, session); });
  } else if (domain == "Target") {
    on_target_event(method, params, session);
  } else if (method == "Page.javascriptDialogOpening") {
    on_dialog(params, session);
  } else if (!session.empty() && session != current_page().session) {
    return;  // what other targets log is not the page's
  } else if (method == "Page.lifecycleEvent") {
    on_lifecycle(params);
  } else if (domain == "Runtime" || domain == "Log") {
    on_console_event(method, params);
  } else if (domain == "Network") {
    on_network_event(method, params, session);
  }
}

void BrowserSession::on_target_event(const std::string& method, const Json& params, const std::string& session) {
  if (method == "Target.attachedToTarget") on_attached(params, session);
  if (method == "Target.detachedFromTarget") on_detached(params["sessionId"].str());
}

void BrowserSession::on_dialog(const Json& params, const std::string& session) {
  const std::string type = params["type"].str();
  const bool accept = type == "alert" || type == "beforeunload";
  checks_.push([this, session, accept] {
    cdp_->send("Page.handleJavaScriptDialog", Json::object({{"accept", accept}}), session);
  });
  std::lock_guard lock(captures_mutex_);
  push_capture(captures_.dialogs, Json::object({{"type", type}, {"message", params["message"]}, {"accepted", accept}}));
}

void BrowserSession::on_lifecycle(const Json& params) {
  if (params["frameId"].str() != current_page().target) return;
  {
    auto lifecycle = lifecycle_.lock();
    if (lifecycle->loader != params["loaderId"].str()) {
      lifecycle->loader = params["loaderId"].str();
      lifecycle->events.clear();
    }
    lifecycle->events.insert(params["name"].str());
  }
  lifecycle_changed_.set();
}

void BrowserSession::on_console_event(const std::string& method, const Json& params) {
  std::lock_guard lock(captures_mutex_);
  if (method == "Runtime.consoleAPICalled") {
    push_capture(captures_.console,
                 Json::object({{"level", level_of(params["type"].str())}, {"text", console_text(params["args"])}}));
  } else if (method == "Runtime.exceptionThrown") {
    const Json& details = params["exceptionDetails"];
    push_capture(captures_.exceptions,
                 Json::object({{"text", details["exception"]["description"].str_or(details["text"].str())},
                               {"url", details["url"]}}));
  } else if (method == "Log.entryAdded") {
    const Json& entry = params["entry"];
    if (entry["source"].str() == "network" && is_default_icon(entry["url"].str())) return;
    push_capture(
        captures_.console,
        Json::object({{"level", level_of(entry["level"].str())}, {"text", entry["text"]}, {"url", entry["url"]}}));
  }
}

void BrowserSession::on_network_event(const std::string& method, const Json& params, const std::string& session) {
  std::lock_guard lock(captures_mutex_);
  if (method == "Network.requestWillBeSent") {
    network_changed_.set();
    captures_.requests[params["requestId"].str()] =
        Json::object({{"url", params["request"]["url"]},
                      {"method", params["request"]["method"]},
                      {"req_body", first_chars(params["request"]["postData"].str(), kept_body_chars)},
                      {"type", params["type"]}});
  } else if (method == "Network.responseReceived") {
    const Json& response = params["response"];
    const int status = int(response["status"].as_int());
    if (params["type"].str() == "Document" && params["frameId"].str() == current_page().target) {
      document_status_ = status;
    }
    if (status >= 400 && !is_default_icon(response["url"].str())) {
      push_capture(captures_.network, Json::object({{"url", response["url"]}, {"status", status}}));
    }
    auto found = captures_.requests.find(params["requestId"].str());
    if (found != captures_.requests.end()) {
      found->second.set("status", status).set("content_type", response["mimeType"]);
    }
  } else if (method == "Network.loadingFinished" || method == "Network.loadingFailed") {
    auto found = captures_.requests.find(params["requestId"].str());
    if (found == captures_.requests.end()) return;
    network_changed_.set();
    Json record = std::move(found->second);
    captures_.requests.erase(found);
    if (method == "Network.loadingFailed") {
      if (!params["canceled"].as_bool() && !is_default_icon(record["url"].str())) {
        push_capture(captures_.network, Json::object({{"url", record["url"]}, {"error", params["errorText"]}}));
      }
      return;
    }
    const std::string type = record["type"].str();
    if (api_capture_ && (type == "XHR" || type == "Fetch")) {
      checks_.push([this, id = params["requestId"].str(), session, record = std::move(record)]() mutable {
        capture_body(id, session, std::move(record));
      });
    }
  }
}

BrowserSession::PageTarget BrowserSession::current_page() const {
  const auto tabs = tabs_.lock();
  return tabs->empty() ? PageTarget{} : tabs->back();
}

void BrowserSession::on_attached(const Json& params, const std::string& parent) {
  const std::string child = params["sessionId"].str();
  const Json& target = params["targetInfo"];
  const std::string id = target["targetId"].str();
  // A page that is none of the session's tabs was opened by one of them: it becomes the session's page. The
  // browser's own auto-attach also brings the session's tabs themselves, which already have their events.
  bool opened = false;
  if (target["type"].str() == "page") {
    auto tabs = tabs_.lock();
    opened = !tabs->empty() && std::ranges::none_of(*tabs, [&](const PageTarget& tab) { return tab.target == id; });
    if (opened) {
      tabs->back().lifecycle = std::exchange(*lifecycle_.lock(), {});
      tabs->push_back({.target = id, .session = child, .lifecycle = {}});
    }
  }
  if (target["type"].str() == "iframe") frame_targets_.lock()->insert_or_assign(id, FrameTarget{child, parent});
  if (opened) {
    document_status_ = 0;
    ++tabs_opened_;
    {
      std::lock_guard lock(captures_mutex_);
      tab_changes_.push_back(Json::object({{"opened", true}, {"target", id}}));
    }
    lifecycle_changed_.set();
  }
  const bool frame = target["type"].str() == "iframe";
  checks_.push([this, child, opened, frame] {
    if (opened) {
      cdp_->send("Page.enable", Json::object(), child);
      cdp_->send("Page.setLifecycleEventsEnabled", Json::object({{"enabled", true}}), child);
      cdp_->send("Runtime.enable", Json::object(), child);
      cdp_->send("Log.enable", Json::object(), child);
      cdp_->send("Network.enable", Json::object(), child);
    }
    cdp_->send("Fetch.enable", request_patterns(), child);
    cdp_->send("Target.setAutoAttach",
               Json::object({{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}), child);
    cdp_->send("Runtime.runIfWaitingForDebugger", Json::object(), child);
    if (frame) cdp_->send("Page.enable", Json::object(), child);  // for a world of our own in it
  });
}

void BrowserSession::on_detached(const std::string& session) {
  std::erase_if(*frame_targets_.lock(), [&](const auto& frame) { return frame.second.session == session; });
  std::string closed;
  {
    auto tabs = tabs_.lock();
    const auto found = std::ranges::find(*tabs, session, &PageTarget::session);
    if (found == tabs->end() || found == tabs->begin()) return;  // the first tab ends with the session
    const bool shown = found + 1 == tabs->end();
    closed = found->target;
    tabs->erase(found);
    if (shown) *lifecycle_.lock() = std::exchange(tabs->back().lifecycle, {});
  }
  {
    std::lock_guard lock(captures_mutex_);
    tab_changes_.push_back(Json::object({{"opened", false}, {"target", closed}}));
  }
  lifecycle_changed_.set();
}

bool BrowserSession::close_tab() {
  PageTarget closing;
  {
    auto tabs = tabs_.lock();
    if (tabs->size() < 2) return false;
    closing = tabs->back();
    tabs->pop_back();
    *lifecycle_.lock() = std::exchange(tabs->back().lifecycle, {});
  }
  lifecycle_changed_.set();
  best_effort("close a browser tab",
              [&] { cdp_->call("Target.closeTarget", Json::object({{"targetId", closing.target}}), {}, 10s); });
  return true;
}

std::optional<ForeignFrame> BrowserSession::frame_of_ref(const std::string& ref) const {
  const auto refs = frame_refs_.lock();
  const auto found = refs->find(ref);
  if (found == refs->end()) return std::nullopt;
  return found->second;
}

Json BrowserSession::take_tab_changes() {
  std::lock_guard lock(captures_mutex_);
  Json taken = Json::Array(tab_changes_.begin(), tab_changes_.end());
  tab_changes_.clear();
  return taken;
}

void BrowserSession::capture_body(const std::string& request_id, const std::string& session, Json record) {
  std::string body;
  if (has_readable_body(record["content_type"].str())) {
    try {
      const Json answer = cdp_->call("Network.getResponseBody", Json::object({{"requestId", request_id}}), session, 5s);
      body = answer["base64Encoded"].as_bool() ? "" : answer["body"].str();
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): a body the browser no longer holds stays empty
    }
  }
  record.erase("type");
  record.set("res_body", first_chars(body, kept_body_chars));
  std::lock_guard lock(captures_mutex_);
  push_capture(captures_.api, std::move(record));
}

void BrowserSession::gate_request(const Json& params, const std::string& session) {
  const std::string id = params["requestId"].str();
  const std::string url = params["request"]["url"].str();
  const auto parsed = net::Url::parse(url);
  std::string refusal;
  if (parsed && is_one_of(parsed->scheme, {"http", "https", "ws", "wss"})) {
    // By the port too: one port of a host may be a door of the program's and another not.
    const bool secure = parsed->scheme == "https" || parsed->scheme == "wss";
    const std::string probe =
        fmt::format("{}://{}/", secure ? "https" : "http", parsed->authority.substr(parsed->authority.rfind('@') + 1));
    const std::string key = fmt::format("{}|{}", probe, allow_local.load());
    auto verdict = verdicts_.find(key);
    if (verdict == verdicts_.end()) verdict = verdicts_.emplace(key, check_url(probe, allow_local)).first;
    refusal = verdict->second;
  } else if (!starts_with_any(url, {"data:", "blob:", "about:"})) {
    refusal = "only http and https addresses can be opened";
  }
  if (refusal.empty()) {
    cdp_->send("Fetch.continueRequest", Json::object({{"requestId", id}}), session);
    return;
  }
  cdp_->send("Fetch.failRequest", Json::object({{"requestId", id}, {"errorReason", "AccessDenied"}}), session);
  if (params["resourceType"].str() == "Document") last_refusal_.set(shown_url(url) + ": " + refusal);
  std::lock_guard lock(captures_mutex_);
  push_capture(captures_.network, Json::object({{"url", url}, {"error", "refused by the address rule: " + refusal}}));
}

void BrowserSession::clear_captures() {
  std::lock_guard lock(captures_mutex_);
  captures_.console.clear();
  captures_.exceptions.clear();
  captures_.network.clear();
  captures_.api.clear();
}

Json BrowserSession::take_dialogs() {
  std::lock_guard lock(captures_mutex_);
  Json taken = Json::Array(captures_.dialogs.begin(), captures_.dialogs.end());
  captures_.dialogs.clear();
  return taken;
}

Json BrowserSession::api_log() const {
  std::lock_guard lock(captures_mutex_);
  return Json::Array(captures_.api.begin(), captures_.api.end());
}

Json BrowserSession::console(std::string_view level) const {
  std::lock_guard lock(captures_mutex_);
  Json found = Json::array();
  for (const Json& message : captures_.console) {
    if (level == "all" || message["level"].str() == level) found.push_back(message);
  }
  return found;
}

Json BrowserSession::error_digest() const {
  std::lock_guard lock(captures_mutex_);
  Json console_errors = Json::array();
  for (const Json& message : captures_.console) {
    if (message["level"].str() == "error") console_errors.push_back(message);
  }
  const bool clean = captures_.exceptions.empty() && console_errors.empty() && captures_.network.empty();
  return Json::object({{"clean", clean},
                       {"exceptions", Json::Array(captures_.exceptions.begin(), captures_.exceptions.end())},
                       {"console_errors", console_errors},
                       {"failed_requests", Json::Array(captures_.network.begin(), captures_.network.end())}});
}

}  // namespace qorvane::web
