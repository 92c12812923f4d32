/*
 * Carries commands and events over one WebSocket and pairs answers with calls by id. `call` files
 * a `Pending` under a new id, sends the message and waits; `take` receives what comes in and
 * either wakes the matching call or passes an event to the handler. A closed connection or a
 * detached session wakes the calls it strands. `mutex_` guards the map, the ids and the close
 * reason, and is not held while a call waits.
 */
#include "web/browser/cdp.hpp"

#include <vector>

namespace qorvane::web {

CdpConnection::CdpConnection(const std::string& websocket_url, EventHandler on_event) : on_event_(std::move(on_event)) {
  socket_ = net::WebSocketClient::connect(
      websocket_url, 10s, [this](std::string message) { take(std::move(message)); },
      [this](const std::string& reason) { fail_pending(reason); });
}

CdpConnection::~CdpConnection() { shutdown(); }

void CdpConnection::shutdown() {
  socket_->close();
  fail_pending("the session was closed");
}

void CdpConnection::fail_pending(const std::string& reason) {
  std::map<int64_t, std::shared_ptr<Pending>> orphans;
  {
    std::lock_guard lock(mutex_);
    // The first reason stays, so a later `shutdown` does not hide why the connection ended.
    if (close_reason_.empty()) close_reason_ = reason;
    orphans.swap(pending_);
  }
  closed_.set();
  // The answer is still null, which `call` reads as the browser being gone.
  for (auto& [id, pending] : orphans) pending->done.set();
}

void CdpConnection::fail_detached(const std::string& session) {
  std::vector<std::shared_ptr<Pending>> orphans;
  {
    std::lock_guard lock(mutex_);
    for (auto each = pending_.begin(); each != pending_.end();) {
      // Calls for other sessions, or for none, go on waiting.
      if (each->second->session != session) {
        ++each;
        continue;
      }
      orphans.push_back(each->second);
      each = pending_.erase(each);
    }
  }
  for (const auto& pending : orphans) {
    // Written before `done` is set, because `call` reads it as soon as it wakes.
    pending->detached = true;
    pending->done.set();
  }
}

bool CdpConnection::is_open() const { return !closed_.is_set() && socket_->is_open(); }

void CdpConnection::take(std::string message) {
  Json parsed = Json::parse_or_null(message);
  if (!parsed.is_object()) return;
  if (const Json* id = parsed.find("id")) {
    std::shared_ptr<Pending> pending;
    {
      std::lock_guard lock(mutex_);
      const auto found = pending_.find(id->as_int());
      // Nobody waits for this id: it came from `send`, or its call has timed out or been
      // cancelled.
      if (found == pending_.end()) return;
      pending = found->second;
      pending_.erase(found);
    }
    pending->answer = std::move(parsed);
    pending->done.set();
    return;
  }
  const std::string method = parsed["method"].str();
  // Stranded calls are released before the handler hears of the detachment.
  if (method == "Target.detachedFromTarget" && !parsed["params"]["sessionId"].str().empty())
    fail_detached(parsed["params"]["sessionId"].str());
  if (on_event_) on_event_(method, parsed["params"], parsed["sessionId"].str());
}

void CdpConnection::send(const std::string& method, const Json& params, const std::string& session) {
  Json message = Json::object({{"method", method}, {"params", params}});
  {
    std::lock_guard lock(mutex_);
    // Takes an id but files no `Pending`, so the answer, even an error, is dropped in `take`.
    message.set("id", next_id_++);
  }
  if (!session.empty()) message.set("sessionId", session);
  socket_->send(message.compact());
}

Json CdpConnection::call(const std::string& method, const Json& params, const std::string& session, Seconds timeout,
                         const std::optional<Event>& cancel) {
  auto pending = std::make_shared<Pending>();
  pending->session = session;
  Json message = Json::object({{"method", method}, {"params", params}});
  int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_.is_set()) throw BrowserError("the browser is gone: " + close_reason_);
    id = next_id_++;
    // Filed before the message is sent, or a quick answer would find no entry and be lost.
    pending_[id] = pending;
  }
  message.set("id", id);
  if (!session.empty()) message.set("sessionId", session);
  socket_->send(message.compact());
  const Event wake = cancel ? Event::any_of({pending->done, *cancel}) : pending->done;
  const bool answered = wake.wait_for(timeout);
  // Asks for the answer first, so one that arrives together with a cancel or the deadline still
  // counts. Otherwise the entry is removed, and a cancel takes precedence over a timeout.
  if (!pending->done.is_set()) {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    if (cancel && cancel->is_set()) throw Interrupted{};
    if (!answered) throw TimeoutError(fmt::format("the browser did not answer {} in time", method));
  }
  if (pending->detached) throw BrowserError(fmt::format("{}: the page closed before it answered", method));
  if (pending->answer.is_null()) {
    std::lock_guard lock(mutex_);
    throw BrowserError("the browser is gone: " + close_reason_);
  }
  if (const Json& error = pending->answer["error"]; error.is_object()) {
    throw BrowserError(fmt::format("{}: {}", method, error["message"].str()));
  }
  return pending->answer["result"];
}

}  // namespace qorvane::web
