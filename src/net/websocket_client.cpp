/*
 * Opens a plain WebSocket with Boost.Beast and then serves it from one thread. `open` resolves,
 * connects, checks the server's owner and shakes hands on the caller's thread, driving the context
 * by hand. It starts the first read and only then the thread, which from there on does all work on
 * the stream. `send` and `close` merely post to that thread, so the outbox and `closing_` need no
 * lock. An error in a read or a write goes to `finish`, which reports it at most once.
 */
#include "net/websocket_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "base/sole_fd.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "net/peer_owner.hpp"
#include "net/url.hpp"

namespace qorvane::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class BeastClient final : public WebSocketClient {
 public:
  BeastClient(OnMessage on_message, OnClosed on_closed)
      : on_message_(std::move(on_message)), on_closed_(std::move(on_closed)) {}

  ~BeastClient() override { close(); }

  void open(const Url& url, Seconds timeout) {
    tcp::resolver resolver(context_);
    const std::string port = std::to_string(url.port.value_or(80));
    beast::error_code error;
    const auto addresses = resolver.resolve(url.host, port, error);
    if (error) throw ConnectionError(fmt::format("cannot resolve {}: {}", url.host, error.message()));
    auto& socket = beast::get_lowest_layer(stream_);
    // One deadline covers the connection attempts and the handshake together. Name resolution has
    // already ended by now and does not count towards it.
    socket.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    error = connect_to(addresses);
    // A browser that ended leaves its debugging port to anybody: what goes to it (the pages, typed logins)
    // goes only to a server of this account.
    const bool stranger = !error && !served_by_own_account(socket.socket().native_handle());
    if (!error && !stranger) {
      const std::string target = url.path.empty() ? "/" : url.path + (url.query.empty() ? "" : "?" + url.query);
      error = run([&](auto done) { stream_.async_handshake(url.authority, target, done); });
    }
    // Tested before `error`, which is clear in this case: without this throw, `open` would go on
    // as if the handshake had been made.
    if (stranger) throw ConnectionError(fmt::format("{}:{} is not a server of this account", url.host, port));
    if (error == beast::error::timeout) throw TimeoutError("the WebSocket handshake timed out");
    if (error) throw ConnectionError("cannot open the WebSocket: " + error.message());
    // The handshake's deadline would otherwise still apply to later reads and end a connection
    // that is merely quiet.
    socket.expires_never();
    // 64 << 20 is 67,108,864 bytes. A larger message fails the read, which ends the connection.
    stream_.read_message_max(64 << 20);
    stream_.text(true);
    // A context that ran out of work during the steps above counts as stopped, and `run` would
    // return at once. The read started next gives it the work that keeps the thread alive.
    context_.restart();
    read_next();
    thread_ = named_thread("websocket", [this] { context_.run(); });
  }

  /// Connects to the first address that takes a connection, on a socket of ours alone: a child forked meanwhile
  /// keeps no connection of ours open at the other end.
  beast::error_code connect_to(const tcp::resolver::results_type& addresses) {
    auto& socket = beast::get_lowest_layer(stream_);
    // This value stands when the list is empty or no socket could be made. Later it holds the last
    // failure, because success leaves the loop.
    beast::error_code error = asio::error::host_not_found;
    for (const auto& address : addresses) {
      const tcp::endpoint endpoint = address.endpoint();
      const int fd =
          open_sole_socket([&] { return ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0); });
      beast::error_code ignored;
      // Drops the socket of the previous attempt; `assign` refuses one that is already open.
      socket.socket().close(ignored);
      if (fd >= 0) socket.socket().assign(endpoint.protocol(), fd, error);
      if (fd < 0 || error) {
        // `assign` owns the descriptor only when it succeeds, so after a failure it is still ours
        // to close.
        if (fd >= 0) ::close(fd);
        continue;
      }
      error = run([&](auto done) { socket.async_connect(endpoint, done); });
      // The deadline is shared, so after a timeout another address would have no time left.
      if (!error || error == beast::error::timeout) break;
    }
    return error;
  }

  /// Runs the context until the operation that `start` begins has ended.
  template <class Start>
  beast::error_code run(const Start& start) {
    beast::error_code result;
    bool done = false;
    start([&](beast::error_code code) {
      result = code;
      done = true;
    });
    // Runs handlers one at a time on the calling thread and stops once the operation is done;
    // handlers still pending stay in the context.
    while (!done && context_.run_one()) {
    }
    return result;
  }

  void send(std::string message) override { enqueue(std::move(message), false); }
  void send_binary(std::string bytes) override { enqueue(std::move(bytes), true); }

  bool is_open() const override { return open_; }

  void close() override {
    // True when `open` threw before starting the thread, and on a second call, such as the
    // destructor's after an explicit `close`.
    if (!thread_.joinable()) return;
    asio::post(context_, [this] {
      closing_ = true;
      beast::error_code ignored;
      // `shutdown` ends the connection even if another process holds a copy of the descriptor,
      // which closing ours would not. The pending read then fails, the context runs out of work
      // and `join` returns. Messages still in the outbox are not waited for.
      beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(stream_).close();
    });
    thread_.join();
    open_ = false;
  }

 private:
  void read_next() {
    stream_.async_read(buffer_, [this](beast::error_code error, size_t) {
      if (error) return finish(error);
      std::string message = beast::buffers_to_string(buffer_.data());
      // Emptied before the next read, which would otherwise append its message to this one.
      buffer_.consume(buffer_.size());
      if (on_message_) on_message_(std::move(message));
      read_next();
    });
  }

  void enqueue(std::string message, bool binary) {
    asio::post(context_, [this, message = std::move(message), binary]() mutable {
      if (closing_) return;
      outbox_.emplace_back(std::move(message), binary);
      // A size of 1 means that no write is under way, and Beast allows only one at a time. Of
      // three quick sends, the first starts writing and the others wait for `write_next` to reach
      // them.
      if (outbox_.size() == 1) write_next();
    });
  }

  void write_next() {
    stream_.binary(outbox_.front().second);
    // The buffer only points into the front string, so that stays in the deque until the write has
    // ended. Appending to a deque does not move its elements.
    stream_.async_write(asio::buffer(outbox_.front().first), [this](beast::error_code error, size_t) {
      if (error) return finish(error);
      outbox_.pop_front();
      if (!outbox_.empty()) write_next();
    });
  }

  void finish(beast::error_code error) {
    // A read and a write can both fail for one lost connection; `exchange` lets only the first
    // through. It comes before the test of `closing_` so that `open_` falls in either case.
    if (!open_.exchange(false) || closing_) return;
    if (on_closed_) on_closed_(error == websocket::error::closed ? "closed by the peer" : error.message());
  }

  asio::io_context context_{1};
  websocket::stream<beast::tcp_stream> stream_{context_};
  beast::flat_buffer buffer_;
  std::deque<std::pair<std::string, bool>> outbox_;  ///< each message, and whether it is binary
  OnMessage on_message_;
  OnClosed on_closed_;
  std::atomic<bool> open_{true};
  bool closing_ = false;  // only touched on the client's thread
  std::thread thread_;
};

}  // namespace

std::unique_ptr<WebSocketClient> WebSocketClient::connect(const std::string& address, Seconds timeout,
                                                          OnMessage on_message, OnClosed on_closed) {
  auto url = Url::parse(address);
  if (!url || (url->scheme != "ws")) throw ValueError("not a ws:// address: " + address);
  auto client = std::make_unique<BeastClient>(std::move(on_message), std::move(on_closed));
  client->open(*url, timeout);
  return client;
}

}  // namespace qorvane::net
