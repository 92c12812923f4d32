#include "net/json_rpc.hpp"

#include <atomic>
#include <csignal>
#include <map>
#include <thread>

#include "base/locked.hpp"
#include "base/queue.hpp"
#include "base/scope.hpp"
#include "base/thread.hpp"
#include "net/line_buffer.hpp"

namespace qorvane::net {
namespace {

/// How long `close` lets queued messages go out.
constexpr Seconds flush_grace = 1s;

Json envelope() { return Json::object({{"jsonrpc", "2.0"}}); }

Json method_message(const std::string& method, Json params) {
  Json message = envelope().set("method", method);
  if (!params.is_null()) message.set("params", std::move(params));
  return message;
}

Json error_object(const RpcError& error) {
  Json object = Json::object({{"code", error.code()}, {"message", error.what()}});
  if (!error.data().is_null()) object.set("data", error.data());
  return object;
}

}  // namespace

/// Writing has a thread of its own, so that a peer that stops reading blocks neither a caller nor the reader.
struct JsonRpcPeer::Connection : std::enable_shared_from_this<Connection> {
  using Mailbox = std::shared_ptr<BlockingQueue<Json>>;

  Handlers handlers;
  Event stop;
  Event closed = stop.child();
  Event reader_done;
  Event writer_done;
  std::atomic<std::thread::id> reader_id;
  std::atomic<int64_t> last_id = 0;
  Locked<std::map<int64_t, Mailbox>> waiting;
  BlockingQueue<std::string> outbox;

  bool send(const Json& message) { return !stop.is_set() && outbox.push(message.compact() + "\n"); }

  void write_loop(int fd) {
    // A closed pipe must fail the write, not end the process.
    sigset_t broken_pipe;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
    while (const auto line = outbox.pop({}, stop)) {
      if (!write_all(fd, *line)) break;
    }
    stop.set();
  }

  void read_loop(int fd) {
    reader_id = std::this_thread::get_id();
    const ScopeExit mark_closed([this] { closed.set(); });
    LineBuffer lines;
    for (bool open = true; open && wait_readable(fd, {}, stop) && !stop.is_set();) {
      const auto bytes = read_some(fd);
      open = bytes.has_value();
      open ? lines.feed(*bytes) : lines.finish();
      while (const auto line = lines.next()) dispatch(*line);
    }
  }

  void dispatch(std::string_view line) {
    auto message = Json::try_parse(line);
    if (!message) return reject(RpcError(RpcError::parse_error, "Parse error"));
    const Json& method = (*message)["method"];
    if (method.is_string() && message->has("id")) {
      serve(*message);
    } else if (method.is_string()) {
      if (handlers.notification)
        best_effort("handle a notification", [&] { handlers.notification(method.str(), (*message)["params"]); });
    } else if (message->has("result") || message->has("error")) {
      deliver(std::move(*message));
    } else {
      reject(RpcError(RpcError::invalid_request, "Invalid request"));
    }
  }

  void reject(const RpcError& error) {
    if (handlers.answer_garbage) send(envelope().set("id", nullptr).set("error", error_object(error)));
  }

  /// An answer that nobody waits for any more is dropped.
  void deliver(Json answer) {
    const auto calls = waiting.lock();
    const auto call = calls->find(answer["id"].to_int().value_or(0));
    if (call != calls->end()) call->second->push(std::move(answer));
  }

  void serve(const Json& request);
};

struct JsonRpcPeer::Responder::State {
  std::shared_ptr<Connection> connection;
  Json id;
  std::atomic<bool> answered = false;

  void answer(std::string_view key, Json value) {
    if (!answered.exchange(true)) connection->send(envelope().set("id", id).set(key, std::move(value)));
  }
};

void JsonRpcPeer::Responder::result(Json value) const { state_->answer("result", std::move(value)); }

void JsonRpcPeer::Responder::error(const RpcError& error) const { state_->answer("error", error_object(error)); }

void JsonRpcPeer::Connection::serve(const Json& request) {
  Responder respond;
  respond.state_ = std::make_shared<Responder::State>(shared_from_this(), request["id"]);
  try {
    if (!handlers.request) throw RpcError(RpcError::method_not_found, "Method not found");
    handlers.request(request["method"].str(), request["params"], respond);
  } catch (const RpcError& error) {
    respond.error(error);
  } catch (const std::exception& error) {
    respond.error(RpcError(RpcError::internal_error, error.what()));
  }
}

JsonRpcPeer::JsonRpcPeer(SoleFd in, SoleFd out, Handlers handlers) : connection_(std::make_shared<Connection>()) {
  connection_->handlers = std::move(handlers);
  const auto start = [this](std::string name, SoleFd fd, void (Connection::*loop)(int)) {
    return run_in_background(std::move(name),
                             [connection = connection_, fd = std::make_shared<SoleFd>(std::move(fd)), loop] {
                               const SoleFd owned = std::move(*fd);
                               (*connection.*loop)(owned.get());
                             });
  };
  connection_->writer_done = start("rpc-writer", std::move(out), &Connection::write_loop);
  connection_->reader_done = start("rpc-reader", std::move(in), &Connection::read_loop);
}

JsonRpcPeer::~JsonRpcPeer() { close(); }

Json JsonRpcPeer::call(const std::string& method, Json params, const CallOptions& options) {
  Connection& connection = *connection_;
  const int64_t id = ++connection.last_id;
  const auto mailbox = std::make_shared<BlockingQueue<Json>>();
  connection.waiting.lock()->emplace(id, mailbox);
  const ScopeExit forget([&] { connection.waiting.lock()->erase(id); });
  connection.send(method_message(method, std::move(params)).set("id", id));

  const Event cancel = options.cancel.value_or(Event());
  auto answer = mailbox->pop(options.timeout, Event::any_of({cancel, connection.closed}));
  if (!answer) answer = mailbox->try_pop();  // it may have come just before the end of the input
  if (!answer) {
    if (cancel.is_set()) throw Interrupted{};
    if (connection.closed.is_set()) throw RpcError(RpcError::connection_closed, "Connection closed");
    throw TimeoutError("no answer to " + method);
  }
  if (const Json& error = (*answer)["error"]; !error.is_null()) {
    throw RpcError(static_cast<int>(error["code"].as_int(RpcError::internal_error)),
                   error["message"].str_or(error.text()), error["data"]);
  }
  return answer->take("result");
}

bool JsonRpcPeer::notify(const std::string& method, Json params) {
  return connection_->send(method_message(method, std::move(params)));
}

const Event& JsonRpcPeer::closed() const { return connection_->closed; }

void JsonRpcPeer::close() {
  connection_->stop.set();
  connection_->writer_done.wait_for(flush_grace);
  if (connection_->reader_id != std::this_thread::get_id()) connection_->reader_done.wait();
}

}  // namespace qorvane::net
