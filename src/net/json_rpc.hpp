#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/event.hpp"
#include "base/json.hpp"
#include "base/sole_fd.hpp"

namespace qorvane::net {

/// An error answer of the other side, or one for a handler to throw.
class RpcError : public Error {
 public:
  static constexpr int parse_error = -32700;
  static constexpr int invalid_request = -32600;
  static constexpr int method_not_found = -32601;
  static constexpr int invalid_params = -32602;
  static constexpr int internal_error = -32603;
  /// Never sent: the connection ended before the answer came.
  static constexpr int connection_closed = -32000;

  RpcError(int code, const std::string& message, Json data = {})
      : Error(message), code_(code), data_(std::move(data)) {}
  int code() const { return code_; }
  const Json& data() const { return data_; }
  std::string_view kind() const override { return "RpcError"; }

 private:
  int code_;
  Json data_;
};

/// One end of a JSON-RPC 2.0 connection, one message a line. Any thread may use it.
class JsonRpcPeer {
  struct Connection;

 public:
  /// Answers one request: at once, or later from another thread. Only the first answer is sent.
  class Responder {
   public:
    void result(Json value) const;
    void error(const RpcError& error) const;

   private:
    friend class JsonRpcPeer;
    struct State;
    std::shared_ptr<State> state_;
  };

  /// They run on the reading thread, in order of arrival, so they must not wait for `call`.
  struct Handlers {
    /// What it throws becomes the error answer. Without it every method is unknown.
    std::function<void(const std::string& method, const Json& params, const Responder& respond)> request;
    std::function<void(const std::string& method, const Json& params)> notification;
    /// Whether a line that is no message gets an error answer, as a server's should, or is skipped.
    bool answer_garbage = false;
  };

  struct CallOptions {
    std::optional<Seconds> timeout;
    std::optional<Event> cancel;
  };

  /// Starts reading `in` on a thread of its own.
  /// What the peer writes to and reads from are ours alone: a child forked here keeps neither, so the peer
  /// sees its end once we have gone.
  JsonRpcPeer(SoleFd in, SoleFd out, Handlers handlers);
  JsonRpcPeer(const JsonRpcPeer&) = delete;
  JsonRpcPeer& operator=(const JsonRpcPeer&) = delete;
  ~JsonRpcPeer();

  /// Sends a request and waits for its result. Null `params` are left out.
  /// Throws RpcError, TimeoutError, or Interrupted when cancelled.
  Json call(const std::string& method, Json params, const CallOptions& options = {});
  /// False when the connection has ended.
  bool notify(const std::string& method, Json params = {});

  /// Set once the input has ended or `close` was called.
  const Event& closed() const;
  /// Fails the waiting calls, closes both descriptors and waits for a running handler.
  void close();

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace qorvane::net
