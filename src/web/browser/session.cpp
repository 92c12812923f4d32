#include "web/browser/session.hpp"

#include "base/hash.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"
#include "web/address_rule.hpp"

namespace qorvane::web {
namespace {

constexpr size_t kept_messages = 200;
constexpr size_t kept_body_chars = 4000;
constexpr Seconds wait_slice = 5s;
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

std::string lifecycle_name(std::string_view wait_until) {
  if (wait_until == "load") return "load";
  if (wait_until == "networkidle") return "networkIdle";
  return "DOMContentLoaded";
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
  worker_ = std::thread([this] { work(); });
  checker_ = std::thread([this] {
    while (auto check = checks_.pop({}, stop_)) (*check)();
  });
  try {
    const Json targets = cdp_->call("Target.getTargets");
    std::string target;
    for (const Json& each : targets["targetInfos"].items()) {
      if (each["type"].str() == "page") target = each["targetId"].str();
    }
    if (target.empty())
      target = cdp_->call("Target.createTarget", Json::object({{"url", "about:blank"}}))["targetId"].str();
    const std::string attached =
        cdp_->call("Target.attachToTarget", Json::object({{"targetId", target}, {"flatten", true}}))["sessionId"].str();
    tabs_.set({{.target = target, .session = attached, .lifecycle = {}}});
    const auto enable = [&](const std::string& method, const Json& params = Json::object()) {
      cdp_->call(method, params, attached);
    };
    enable("Page.enable");
    enable("Page.setLifecycleEventsEnabled", Json::object({{"enabled", true}}));
    enable("Runtime.enable");
    enable("Log.enable");
    enable("Network.enable");
    enable("Fetch.enable", request_patterns());
    // Pop-ups and workers are targets of their own: each waits until its requests pass the same gate.
    const Json attach = Json::object({{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
    cdp_->call("Target.setAutoAttach", attach);
    enable("Target.setAutoAttach", attach);
    cdp_->call("Browser.setDownloadBehavior", Json::object({{"behavior", "deny"}}));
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
    best_effort([&] { cdp_->send("Runtime.terminateExecution", Json::object(), current_page().session); });
  } catch (const Error&) {
    // The browser is gone or refused: there is no script to stop.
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
  if (method == "Fetch.requestPaused") {
    checks_.push([this, params, session] { gate_request(params, session); });
    return;
  }
  if (method == "Target.attachedToTarget") {
    on_attached(params, session);
    return;
  }
  if (method == "Target.detachedFromTarget") {
    on_detached(params["sessionId"].str());
    return;
  }
  if (method == "Page.javascriptDialogOpening") {
    const std::string type = params["type"].str();
    const bool accept = type == "alert" || type == "beforeunload";
    checks_.push([this, session, accept] {
      cdp_->send("Page.handleJavaScriptDialog", Json::object({{"accept", accept}}), session);
    });
    std::lock_guard lock(captures_mutex_);
    push_capture(captures_.dialogs,
                 Json::object({{"type", type}, {"message", params["message"]}, {"accepted", accept}}));
    return;
  }
  const PageTarget shown = current_page();
  if (!session.empty() && session != shown.session) return;  // what other targets log is not the page's
  if (method == "Page.lifecycleEvent") {
    if (params["frameId"].str() != shown.target) return;
    {
      auto lifecycle = lifecycle_.lock();
      if (lifecycle->loader != params["loaderId"].str()) {
        lifecycle->loader = params["loaderId"].str();
        lifecycle->events.clear();
      }
      lifecycle->events.insert(params["name"].str());
    }
    lifecycle_changed_.set();
    return;
  }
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
  } else if (method == "Network.requestWillBeSent") {
    network_changed_.set();
    captures_.requests[params["requestId"].str()] =
        Json::object({{"url", params["request"]["url"]},
                      {"method", params["request"]["method"]},
                      {"req_body", first_chars(params["request"]["postData"].str(), kept_body_chars)},
                      {"type", params["type"]}});
  } else if (method == "Network.responseReceived") {
    const Json& response = params["response"];
    const int status = int(response["status"].as_int());
    if (params["type"].str() == "Document" && params["frameId"].str() == shown.target) document_status_ = status;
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
  best_effort([&] { cdp_->call("Target.closeTarget", Json::object({{"targetId", closing.target}}), {}, 10s); });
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
    const std::string key = fmt::format("{}|{}", parsed->host, allow_local.load());
    auto verdict = verdicts_.find(key);
    if (verdict == verdicts_.end()) {
      const std::string probe = fmt::format("http://{}/", parsed->authority.substr(parsed->authority.rfind('@') + 1));
      verdict = verdicts_.emplace(key, check_url(probe, allow_local)).first;
    }
    refusal = verdict->second;
  } else if (!starts_with_any(url, {"data:", "blob:", "about:"})) {
    refusal = "only http and https addresses can be opened";
  }
  if (refusal.empty()) {
    cdp_->send("Fetch.continueRequest", Json::object({{"requestId", id}}), session);
    return;
  }
  cdp_->send("Fetch.failRequest", Json::object({{"requestId", id}, {"errorReason", "AccessDenied"}}), session);
  if (params["resourceType"].str() == "Document") last_refusal_.set(url + ": " + refusal);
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

namespace {

Json value_of(const Json& answer) {
  if (const Json& details = answer["exceptionDetails"]; details.is_object()) {
    throw BrowserError(details["exception"]["description"].str_or(details["text"].str_or("the script failed")));
  }
  return answer["result"]["value"];
}

/// The frames below `tree` whose origin differs from `origin`, with their ids and addresses.
void collect_foreign(const Json& tree, const std::string& origin,
                     std::vector<std::pair<std::string, std::string>>& out) {
  for (const Json& child : tree["childFrames"].items()) {
    const Json& frame = child["frame"];
    if (frame["securityOrigin"].str() != origin) {
      out.emplace_back(frame["id"].str(), frame["url"].str() + frame["urlFragment"].str());
    } else {
      collect_foreign(child, origin, out);
    }
  }
}

}  // namespace

Json Page::call(const std::string& method, const Json& params, Seconds timeout) {
  return session_.cdp_->call(method, params, session_.current_page().session, timeout, cancel);
}

Json Page::evaluate(const std::string& expression, Seconds timeout) {
  return value_of(
      call("Runtime.evaluate",
           Json::object(
               {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}}),
           timeout));
}

std::vector<ForeignFrame> Page::foreign_frames() {
  const std::string own = session_.current_page().session;
  const Json tree = call("Page.getFrameTree")["frameTree"];
  std::vector<std::pair<std::string, std::string>> found;
  collect_foreign(tree, tree["frame"]["securityOrigin"].str(), found);
  // A frame of another site runs in a process of its own, and is reached through a target of its own, which the
  // page's frame tree leaves out.
  std::map<std::string, std::string> apart;
  for (const auto& [id, frame] : session_.frame_targets_.get()) {
    // Attached through the page or through the browser: it is the page's when the page holds its element.
    const bool owned = frame.parent == own || best_effort([&] {
                         session_.cdp_->call("DOM.getFrameOwner", Json::object({{"frameId", id}}), own, 5s, cancel);
                       });
    if (!owned) continue;
    apart.emplace(id, frame.session);
    if (std::ranges::none_of(found, [&](const auto& each) { return each.first == id; })) found.emplace_back(id, "");
  }
  std::vector<ForeignFrame> frames;
  for (const auto& [id, url] : found) {
    const auto target = apart.find(id);
    const std::string where = target == apart.end() ? own : target->second;
    try {
      const Json world =
          session_.cdp_->call("Page.createIsolatedWorld",
                              Json::object({{"frameId", id}, {"worldName", "qorvane-snapshot"}}), where, 10s, cancel);
      ForeignFrame frame{.frame_id = id, .session = where, .context = world["executionContextId"].as_int(), .url = url};
      frame.url = or_default(evaluate_in(frame, "location.href", 10s).str(), url);  // where it is now
      frames.push_back(std::move(frame));
    } catch (const Error&) {  // NOLINT(bugprone-empty-catch): a frame that went away has nothing to read
    }
  }
  return frames;
}

Json Page::evaluate_in(const ForeignFrame& frame, const std::string& expression, Seconds timeout) {
  return value_of(session_.cdp_->call("Runtime.evaluate",
                                      Json::object({{"expression", expression},
                                                    {"contextId", frame.context},
                                                    {"returnByValue", true},
                                                    {"awaitPromise", true},
                                                    {"userGesture", true}}),
                                      frame.session, timeout, cancel));
}

std::pair<double, double> Page::frame_origin(const ForeignFrame& frame) {
  const int64_t owner =
      call("DOM.getFrameOwner", Json::object({{"frameId", frame.frame_id}}))["backendNodeId"].as_int();
  best_effort([&] { call("DOM.scrollIntoViewIfNeeded", Json::object({{"backendNodeId", owner}})); });
  const Json content = call("DOM.getBoxModel", Json::object({{"backendNodeId", owner}}))["model"]["content"];
  return {content[0].as_double(), content[1].as_double()};
}

void Page::pause(Seconds duration) {
  if (duration <= 0s) return;
  if (cancel && cancel->wait_for(duration)) throw Interrupted{};
  if (!cancel) std::this_thread::sleep_for(duration);
}

void Page::await_document(const std::string& loader, const std::string& wait_until, Seconds timeout) {
  const std::string wanted = lifecycle_name(wait_until);
  const Deadline deadline(timeout);
  while (true) {
    session_.lifecycle_changed_.clear();
    {
      const auto lifecycle = session_.lifecycle_.lock();
      if ((loader.empty() || lifecycle->loader == loader) && lifecycle->events.contains(wanted)) return;
    }
    if (deadline.expired()) {
      throw TimeoutError(fmt::format("the page did not reach '{}' within {:.0f} s", wait_until, timeout.count()));
    }
    const Seconds slice = std::min(wait_slice, deadline.remaining());
    const Event wake = cancel ? Event::any_of({session_.lifecycle_changed_, *cancel}) : session_.lifecycle_changed_;
    wake.wait_for(slice);
    if (cancel && cancel->is_set()) throw Interrupted{};
  }
}

bool Page::reached(const std::string& wait_until, Seconds timeout) {
  const std::string loader = session_.lifecycle_.lock()->loader;
  try {
    await_document(loader, wait_until, timeout);
    return true;
  } catch (const TimeoutError&) {
    return false;
  }
}

bool Page::wait_for_network_idle(Seconds quiet, Seconds timeout) {
  const Deadline deadline(timeout);
  while (!deadline.expired()) {
    session_.network_changed_.clear();
    bool idle = false;
    {
      std::lock_guard lock(session_.captures_mutex_);
      idle = session_.captures_.requests.empty();
    }
    const Seconds slice = std::min(idle ? quiet : wait_slice, deadline.remaining());
    const Event wake = cancel ? Event::any_of({session_.network_changed_, *cancel}) : session_.network_changed_;
    const bool changed = wake.wait_for(slice);
    if (cancel && cancel->is_set()) throw Interrupted{};
    if (idle && !changed && slice >= quiet) return true;
  }
  return false;
}

int Page::document_status() const { return session_.document_status_; }

bool Page::wait_until_settled(Seconds quiet, Seconds timeout) {
  const Deadline deadline(timeout);
  std::string before = evaluate("document.documentElement ? document.documentElement.outerHTML : ''").str();
  while (!deadline.expired()) {
    if (!wait_for_network_idle(quiet, deadline.remaining())) return false;
    std::string now = evaluate("document.documentElement ? document.documentElement.outerHTML : ''").str();
    if (now == before) return true;
    before = std::move(now);
  }
  return false;
}

void Page::navigate(const std::string& url, const std::string& wait_until, Seconds timeout) {
  session_.last_refusal_.set({});
  session_.document_status_ = 0;
  const Json answer = call("Page.navigate", Json::object({{"url", url}}), timeout);
  if (const std::string error = answer["errorText"].str(); !error.empty()) {
    if (const std::string refused = session_.last_refusal_.get(); !refused.empty()) {
      throw BrowserError("refused: " + refused);
    }
    throw BrowserError(fmt::format("cannot open {}: {}", url, error));
  }
  if (answer.has("loaderId")) await_document(answer["loaderId"].str(), wait_until, timeout);
}

void Page::history(int step, Seconds timeout) {
  const Json history = call("Page.getNavigationHistory");
  const int64_t target = history["currentIndex"].as_int() + step;
  if (target < 0 || target >= int64_t(history["entries"].size())) {
    throw BrowserError(step < 0 ? "there is no page to go back to" : "there is no page to go forward to");
  }
  std::string before = session_.lifecycle_.lock()->loader;
  call("Page.navigateToHistoryEntry", Json::object({{"entryId", history["entries"][target]["id"]}}));
  const Deadline deadline(timeout);
  while (session_.lifecycle_.lock()->loader == before && !deadline.expired()) {
    session_.lifecycle_changed_.clear();
    if (session_.lifecycle_.lock()->loader != before) break;
    const Event wake = cancel ? Event::any_of({session_.lifecycle_changed_, *cancel}) : session_.lifecycle_changed_;
    wake.wait_for(std::min(wait_slice, deadline.remaining()));
    if (cancel && cancel->is_set()) throw Interrupted{};
    // A page kept in the back-forward cache comes back without a new document.
    if (evaluate("location.href").str() == history["entries"][target]["url"].str()) return;
  }
  const std::string loader = session_.lifecycle_.lock()->loader;
  if (loader != before) await_document(loader, "domcontentloaded", deadline.remaining());
}

std::string Page::url() { return evaluate("location.href").str(); }
std::string Page::title() { return evaluate("document.title").str(); }

void Page::screenshot(const Path& path, bool full_page) {
  Json params = Json::object({{"format", "png"}});
  if (full_page) {
    const Json metrics = call("Page.getLayoutMetrics");
    const Json& size = metrics["cssContentSize"].is_object() ? metrics["cssContentSize"] : metrics["contentSize"];
    params.set("captureBeyondViewport", true)
        .set("clip",
             Json::object({{"x", 0}, {"y", 0}, {"width", size["width"]}, {"height", size["height"]}, {"scale", 1}}));
  }
  const auto png = base64_decode(call("Page.captureScreenshot", params, 60s)["data"].str());
  if (!png) throw BrowserError("the browser sent a picture that cannot be read");
  make_dirs(path.parent_path());
  write_atomic(path, *png);
}

void Page::click_at(double x, double y) {
  const auto mouse = [&](const char* type, int count) {
    call("Input.dispatchMouseEvent",
         Json::object({{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", count}}));
  };
  call("Input.dispatchMouseEvent", Json::object({{"type", "mouseMoved"}, {"x", x}, {"y", y}}));
  mouse("mousePressed", 1);
  mouse("mouseReleased", 1);
}

void Page::press(const std::string& chord) {
  struct Named {
    std::string_view key;
    std::string_view code;
    int key_code;
    std::string_view text;
  };
  static constexpr Named named[] = {
      {"Enter", "Enter", 13, "\r"},
      {"Tab", "Tab", 9, ""},
      {"Escape", "Escape", 27, ""},
      {"Backspace", "Backspace", 8, ""},
      {"Delete", "Delete", 46, ""},
      {"ArrowUp", "ArrowUp", 38, ""},
      {"ArrowDown", "ArrowDown", 40, ""},
      {"ArrowLeft", "ArrowLeft", 37, ""},
      {"ArrowRight", "ArrowRight", 39, ""},
      {"Home", "Home", 36, ""},
      {"End", "End", 35, ""},
      {"PageUp", "PageUp", 33, ""},
      {"PageDown", "PageDown", 34, ""},
      {"Space", "Space", 32, " "},
      {" ", "Space", 32, " "},
  };
  Strings parts = split(chord, "+");
  if (chord.ends_with("++")) parts = {chord.substr(0, chord.size() - 2), "+"};
  std::string key = parts.empty() ? chord : parts.back();
  int modifiers = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string modifier = to_lower(parts[i]);
    if (modifier == "alt")
      modifiers |= 1;
    else if (modifier == "control" || modifier == "ctrl")
      modifiers |= 2;
    else if (modifier == "meta" || modifier == "cmd" || modifier == "command")
      modifiers |= 4;
    else if (modifier == "shift")
      modifiers |= 8;
    else
      throw BrowserError("unknown modifier '" + parts[i] + "'");
  }
  Json event = Json::object({{"modifiers", modifiers}});
  const auto match =
      std::ranges::find_if(named, [&](const Named& each) { return to_lower(each.key) == to_lower(key); });
  if (match != std::end(named)) {
    event.set("key", match->key).set("code", match->code).set("windowsVirtualKeyCode", match->key_code);
    if (!match->text.empty() && (modifiers & ~8) == 0) event.set("text", match->text);
  } else if (char_count(key) == 1) {
    const char c = key.size() == 1 ? key[0] : '\0';
    const bool letter = std::isalpha(static_cast<unsigned char>(c));
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    event.set("key", (modifiers & 8) && letter ? std::string(1, upper) : key);
    if (letter) event.set("code", std::string("Key") + upper);
    if (c) event.set("windowsVirtualKeyCode", letter ? std::toupper(c) : int(c));
    if ((modifiers & ~8) == 0) event.set("text", event["key"].str());
  } else {
    throw BrowserError("unknown key '" + key + "'");
  }
  Json down = event;
  down.set("type", event.has("text") ? "keyDown" : "rawKeyDown");
  call("Input.dispatchKeyEvent", down);
  Json up = event;
  up.erase("text");
  up.set("type", "keyUp");
  call("Input.dispatchKeyEvent", up);
}

void Page::insert_text(const std::string& text, int delay_ms) {
  if (delay_ms <= 0) {
    call("Input.insertText", Json::object({{"text", text}}));
    return;
  }
  for (size_t at = 0; at < text.size();) {
    const size_t start = at;
    next_char(text, at);
    call("Input.insertText", Json::object({{"text", text.substr(start, at - start)}}));
    pause(std::chrono::duration<double>(delay_ms / 1000.0));
  }
}

}  // namespace qorvane::web
