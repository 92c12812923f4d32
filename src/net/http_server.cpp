// The only file that includes Boost.Beast: its templates cost seconds to compile, so they stay here.

#include "net/http_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <list>
#include <mutex>

#include "base/scope.hpp"
#include "base/sole_fd.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "net/doors.hpp"
#include "net/http.hpp"  // for its errors
#include "net/peer_owner.hpp"

namespace qorvane::net {
namespace {
struct HeadEnd;
}  // namespace
}  // namespace qorvane::net

template <>
struct boost::asio::is_match_condition<qorvane::net::HeadEnd> : std::true_type {};

namespace qorvane::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = beast::error_code;

std::chrono::nanoseconds to_steady(Seconds seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(seconds);
}

/// Runs the context until the operation that `done` watches has finished; false when it was stopped first.
bool run_until(asio::io_context& context, const bool& done) {
  context.restart();
  while (!done && context.run_one() > 0) {
  }
  return done;
}

/// Starts an asynchronous operation and waits for it on the calling thread.
template <class Start>
ErrorCode wait_for(asio::io_context& context, Start start) {
  bool done = false;
  ErrorCode result = asio::error::operation_aborted;
  start([&](ErrorCode error, auto&&...) {
    result = error;
    done = true;
  });
  if (!run_until(context, done)) return asio::error::operation_aborted;
  return result;
}

/// The end of a head: an empty line, ended by CR LF or, from a peer that writes bare line feeds, by LF
/// alone, so that such a peer gets an answer (its head is refused) instead of waiting for the time-out.
struct HeadEnd {
  template <class Iterator>
  std::pair<Iterator, bool> operator()(Iterator begin, Iterator end) const {
    for (Iterator at = begin; at != end; ++at) {
      if (*at != '\n') continue;
      Iterator next = at;
      if (++next == end) return {at, false};
      if (*next == '\n') return {++next, true};
      if (*next != '\r') continue;
      if (++next == end) return {at, false};
      if (*next == '\n') return {++next, true};
    }
    return {end, false};
  }
};

struct Route {
  std::string method;
  std::string path;  ///< a trailing "*" matches any rest
  HttpHandler handler;

  bool matches(const ServerRequest& request) const {
    if (request.method != method) return false;
    if (path.ends_with('*')) return request.path.starts_with(std::string_view(path).substr(0, path.size() - 1));
    return request.path == path;
  }
};

}  // namespace

/// One of the places of the requests served at once. It is given back just before its connection closes, so a
/// peer that has seen the close of its answer finds it free.
class Slot {
 public:
  explicit Slot(std::atomic<size_t>& active) : active_(&active) { ++active; }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { give_back(); }
  void give_back() {
    if (active_) --*std::exchange(active_, nullptr);
  }

 private:
  std::atomic<size_t>* active_;
};

/// A connection whose head is still arriving. It lives on the accepting thread, which reads every head.
struct PendingHead {
  explicit PendingHead(tcp::socket socket) : socket(std::move(socket)), deadline(this->socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer deadline;
  std::string bytes;
  bool evicted = false;
};

struct HttpServer::State {
  HttpServerOptions options;
  std::vector<Route> routes;
  HttpHandler fallback;
  asio::io_context accept_context;
  /// The acceptor's socket, ours alone: the port refuses once we have gone, whatever a child forked here holds.
  SoleFd listening;
  tcp::acceptor acceptor{accept_context};
  uint16_t port = 0;
  std::atomic<bool> stopping = false;
  std::atomic<size_t> active = 0;
  std::optional<Event> accepting;
  std::mutex connections_mutex;
  std::list<std::weak_ptr<asio::io_context>> connections;
  /// Oldest first; touched only by the accepting thread.
  std::list<std::shared_ptr<PendingHead>> pending;

  /// The socket is closed by its owner alone, never by the acceptor as well.
  ~State() {
    ErrorCode ignored;
    if (acceptor.is_open()) acceptor.release(ignored);
  }
  void accept_next(const std::shared_ptr<State>& self);
  void read_head(const std::shared_ptr<State>& self, tcp::socket socket);
  void dispatch(const std::shared_ptr<State>& self, PendingHead& head, size_t head_size);
  void serve(const std::shared_ptr<asio::io_context>& context, tcp::socket socket, std::optional<ServerRequest> request,
             std::string early_body, Slot& slot);
  HttpHandler handler_for(const ServerRequest& request) const {
    for (const Route& route : routes) {
      if (route.matches(request)) return route.handler;
    }
    return fallback;
  }
};

namespace {

class Connection final : public Exchange {
 public:
  Connection(asio::io_context& context, tcp::socket socket, const HttpServerOptions& options, ServerRequest request,
             std::string early_body, Slot& slot)
      : context_(context),
        stream_(std::move(socket)),
        options_(options),
        request_(std::move(request)),
        early_body_(std::move(early_body)),
        slot_(slot) {}

  const ServerRequest& request() const override { return request_; }

  std::optional<std::string> read_body(size_t limit) override {
    if (body_read_ || !request_.content_length || *request_.content_length == 0 || *request_.content_length > limit)
      return {};
    body_read_ = true;
    const auto length = static_cast<size_t>(*request_.content_length);
    std::string body = std::move(early_body_);
    if (body.size() >= length) return body.substr(0, length);
    stream_.expires_after(to_steady(options_.read_timeout));
    if (to_lower(request_.header("expect")) == "100-continue") {  // else the client waits a while before sending
      static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
      if (wait_for(context_, [&](auto done) { asio::async_write(stream_, asio::buffer(proceed), done); })) return {};
    }
    const size_t have = body.size();
    body.resize(length);
    const auto rest = asio::buffer(body.data() + have, length - have);
    if (wait_for(context_, [&](auto done) { asio::async_read(stream_, rest, asio::transfer_all(), done); })) return {};
    return body;
  }

  bool respond(const ServerResponse& response) override {
    http::response<http::string_body> message{static_cast<http::status>(response.status), 11};
    if (!response.content_type.empty()) message.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) message.insert(name, value);
    message.keep_alive(false);
    message.body() = response.body;
    message.prepare_payload();
    stream_.expires_after(to_steady(options_.read_timeout));
    const bool written = !wait_for(context_, [&](auto done) { http::async_write(stream_, message, done); });
    shut_down();
    return written;
  }

  std::unique_ptr<ResponseStream> stream(int status, const std::string& content_type) override;
  void accept_websocket(const WebSocketHandlers& handlers) override;

  void shut_down() {
    slot_.give_back();
    ErrorCode ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  friend class ChunkedStream;
  asio::io_context& context_;
  beast::tcp_stream stream_;
  const HttpServerOptions& options_;
  ServerRequest request_;
  std::string early_body_;  ///< what arrived with the head
  Slot& slot_;
  bool body_read_ = false;
};

class ChunkedStream final : public ResponseStream {
 public:
  explicit ChunkedStream(Connection& connection) : connection_(connection) {}
  ~ChunkedStream() override {
    if (open_) best_effort("send the last chunk", [&] { send(http::make_chunk_last()); });
    connection_.shut_down();
  }
  bool write(std::string_view chunk) override {
    if (chunk.empty()) return open_;
    return open_ && send(http::make_chunk(asio::buffer(chunk.data(), chunk.size())));
  }
  template <class Buffers>
  bool send(const Buffers& buffers) {
    connection_.stream_.expires_after(to_steady(connection_.options_.read_timeout));
    open_ = !wait_for(connection_.context_, [&](auto done) { asio::async_write(connection_.stream_, buffers, done); });
    return open_;
  }
  bool open_ = true;

 private:
  Connection& connection_;
};

std::unique_ptr<ResponseStream> Connection::stream(int status, const std::string& content_type) {
  http::response<http::empty_body> head{static_cast<http::status>(status), 11};
  head.set(http::field::content_type, content_type);
  head.set(http::field::cache_control, "no-cache");
  head.chunked(true);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer(head);
  stream_.expires_after(to_steady(options_.read_timeout));
  auto chunked = std::make_unique<ChunkedStream>(*this);
  chunked->open_ = !wait_for(context_, [&](auto done) { http::async_write_header(stream_, serializer, done); });
  return chunked;
}

/// An open WebSocket. Other threads may hold it for as long as they like, but its stream belongs to the
/// connection's context and is torn down on the connection's thread before that context goes: nothing is
/// posted to the context once the socket has ended.
class Socket final : public WebSocket, public std::enable_shared_from_this<Socket> {
 public:
  using Stream = websocket::stream<beast::tcp_stream>;

  Socket(asio::io_context& context, beast::tcp_stream stream, size_t max_queued)
      : context_(context), ws_(std::make_unique<Stream>(std::move(stream))), max_queued_(max_queued) {}

  bool send(std::string text) override { return enqueue(std::move(text), false); }
  bool send_binary(std::string bytes) override { return enqueue(std::move(bytes), true); }
  void close() override {
    const std::lock_guard lock(mutex_);
    if (ended_) return;
    asio::post(context_, [self = shared_from_this()] {
      if (self->closing_) return;
      self->closing_ = true;
      // What was sent before the close goes out first: a stream that has begun to close writes nothing more.
      if (self->queue_.empty()) self->start_close();
    });
  }

  bool accept(const http::request<http::empty_body>& request, const WebSocketHandlers& handlers) {
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    // The stream pings at half its idle time-out, and closes a peer silent for the whole of it.
    timeouts.idle_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(handlers.ping_after * 2);
    timeouts.keep_alive_pings = true;
    ws_->set_option(timeouts);
    ws_->read_message_max(handlers.max_message);
    return !wait_for(context_, [&](auto done) { ws_->async_accept(request, done); });
  }
  void read_next(const WebSocketHandlers& handlers) {
    ws_->async_read(buffer_, [self = shared_from_this(), &handlers](ErrorCode error, size_t) {
      if (error) {
        self->done_ = true;
        return;
      }
      const std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (!self->ws_->got_text() && handlers.on_binary) {
        handlers.on_binary(text);
      } else if (handlers.on_message) {
        handlers.on_message(text);
      }
      self->read_next(handlers);
    });
  }
  void serve() { run_until(context_, done_); }

  /// On the connection's thread, once serving is over: no more is posted, what was posted runs against a
  /// closed stream, and the stream goes while its context is still there.
  void tear_down() {
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ErrorCode ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
    context_.restart();
    while (context_.poll() > 0) {
    }
    ws_.reset();
  }

 private:
  bool enqueue(std::string message, bool binary) {
    const std::lock_guard lock(mutex_);
    if (ended_) return false;
    const size_t size = message.size();
    if (queued_ + size > max_queued_) {
      cut_off();
      return false;
    }
    queued_ += size;
    asio::post(context_, [self = shared_from_this(), message = std::move(message), binary]() mutable {
      self->queue_.emplace_back(std::move(message), binary);
      if (self->queue_.size() == 1) self->write_next();
    });
    return true;
  }
  void write_next() {
    ws_->text(!queue_.front().second);
    ws_->async_write(asio::buffer(queue_.front().first), [self = shared_from_this()](ErrorCode error, size_t) {
      self->queued_ -= self->queue_.front().first.size();
      self->queue_.pop_front();
      if (error) return;
      if (!self->queue_.empty()) return self->write_next();
      if (self->closing_) self->start_close();
    });
  }
  void start_close() {
    ws_->async_close(websocket::close_code::normal, [self = shared_from_this()](ErrorCode) {});
  }
  /// Under the lock. A peer that takes nothing would hold a closing handshake forever: its connection is
  /// dropped instead.
  void cut_off() {
    ended_ = true;
    asio::post(context_, [self = shared_from_this()] {
      ErrorCode ignored;
      beast::get_lowest_layer(*self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(*self->ws_).socket().close(ignored);
      self->done_ = true;
    });
  }

  asio::io_context& context_;
  std::unique_ptr<Stream> ws_;
  const size_t max_queued_;
  beast::flat_buffer buffer_;
  std::deque<std::pair<std::string, bool>> queue_;  ///< each message, and whether it is binary
  std::atomic<size_t> queued_ = 0;                  ///< bytes in `queue_`, and those on their way there
  bool closing_ = false;
  bool done_ = false;  ///< on the connection's thread: serving is over
  std::mutex mutex_;   ///< over `ended_` and every post from another thread
  bool ended_ = false;
};

void Connection::accept_websocket(const WebSocketHandlers& handlers) {
  http::request<http::empty_body> upgrade{http::string_to_verb(request_.method), request_.target, 11};
  for (const auto& [name, value] : request_.headers) upgrade.set(name, value);
  if (!websocket::is_upgrade(upgrade)) return;
  stream_.expires_never();
  const auto socket = std::make_shared<Socket>(context_, std::move(stream_), handlers.max_queued);
  const ScopeExit tear_down([&] { socket->tear_down(); });
  if (!socket->accept(upgrade, handlers)) return;
  if (handlers.on_open) handlers.on_open(socket);
  socket->read_next(handlers);
  socket->serve();
}

}  // namespace

void HttpServer::State::accept_next(const std::shared_ptr<State>& self) {
  // The pending accept lives in this state's own context, so it holds the state weakly: a strong hold would be a
  // cycle that keeps a stopped server alive for good.
  acceptor.async_wait(tcp::acceptor::wait_read, [weak = std::weak_ptr<State>(self)](ErrorCode error) {
    const auto self = weak.lock();
    if (!self || self->stopping || error) return;
    // Each connection is ours alone, as the port is: a child forked here without exec keeps no peer of ours
    // talking to it once we have gone.
    while (true) {
      const int fd = open_sole_socket([&] { return ::accept4(self->listening.get(), nullptr, nullptr, SOCK_CLOEXEC); });
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;  // none waits any more
      }
      tcp::socket socket(self->accept_context);
      socket.assign(tcp::v4(), fd, error);
      if (error) {
        ::close(fd);
        continue;
      }
      // Another account's connection is closed before a byte of it is read: whatever it would say, a token
      // it stole included, it speaks for somebody else.
      if (peer_trusted(socket.native_handle())) self->read_head(self, std::move(socket));
    }
    self->accept_next(self);
  });
}

void HttpServer::State::read_head(const std::shared_ptr<State>& self, tcp::socket socket) {
  if (pending.size() >= options.max_pending_heads) {
    const std::shared_ptr<PendingHead> oldest = pending.front();
    pending.pop_front();
    oldest->evicted = true;
    oldest->deadline.cancel();
    ErrorCode ignored;
    oldest->socket.close(ignored);
  }
  auto head = std::make_shared<PendingHead>(std::move(socket));
  pending.push_back(head);
  const auto place = std::prev(pending.end());
  head->deadline.expires_after(to_steady(options.read_timeout));
  head->deadline.async_wait([head](ErrorCode error) {
    ErrorCode ignored;
    if (!error) head->socket.close(ignored);
  });
  asio::async_read_until(
      head->socket, asio::dynamic_buffer(head->bytes, options.max_head), HeadEnd{},
      [weak = std::weak_ptr<State>(self), head, place](ErrorCode error, size_t size) {
        head->deadline.cancel();
        const auto state = weak.lock();
        if (!state || head->evicted) return;
        state->pending.erase(place);
        if (error == asio::error::not_found) {  // longer than the limit
          static constexpr std::string_view too_large =
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          ErrorCode ignored;
          head->socket.non_blocking(true, ignored);
          head->socket.write_some(asio::buffer(too_large), ignored);
          return;
        }
        if (!error && !state->stopping) state->dispatch(state, *head, size);
      });
}

void HttpServer::State::dispatch(const std::shared_ptr<State>& self, PendingHead& head, size_t head_size) {
  if (active >= options.max_connections) return;  // the socket closes with its head
  auto slot = std::make_shared<Slot>(active);
  auto context = std::make_shared<asio::io_context>(1);
  ErrorCode error;
  tcp::socket socket(*context);
  socket.assign(tcp::v4(), head.socket.release(error), error);
  if (error) return;
  {
    const std::lock_guard lock(connections_mutex);
    std::erase_if(connections, [](const auto& each) { return each.expired(); });
    connections.push_back(context);
  }
  std::optional<ServerRequest> request = parse_request_head(std::string_view(head.bytes).substr(0, head_size));
  std::string early_body = head.bytes.substr(head_size);
  run_in_background(options.thread_name + "-request",
                    [self, context, socket = std::make_shared<tcp::socket>(std::move(socket)),
                     request = std::move(request), early_body = std::move(early_body), slot]() mutable {
                      ScopeExit release([&] { slot->give_back(); });
                      self->serve(context, std::move(*socket), std::move(request), std::move(early_body), *slot);
                    });
}

void HttpServer::State::serve(const std::shared_ptr<asio::io_context>& context, tcp::socket socket,
                              std::optional<ServerRequest> request, std::string early_body, Slot& slot) {
  const bool well_formed = request.has_value();
  std::optional<ServerResponse> refusal;
  try {
    if (options.refuse) refusal = options.refuse(socket.native_handle());
  } catch (const std::exception&) {  // a rule that cannot judge refuses
    refusal = ServerResponse{.status = 503, .content_type = "text/plain", .body = "The peer could not be judged"};
  }
  Connection connection(*context, std::move(socket), options, std::move(request).value_or(ServerRequest{}),
                        std::move(early_body), slot);
  if (stopping) return connection.shut_down();
  if (refusal) {
    connection.respond(*refusal);
    return connection.shut_down();
  }
  if (!well_formed) {
    connection.respond({.status = 400, .content_type = "text/plain", .body = "Bad request"});
    return;
  }
  const HttpHandler handler = handler_for(connection.request());
  if (!handler) {
    connection.respond({.status = 404, .content_type = "text/plain", .body = "Not found"});
    return;
  }
  // A handler that failed leaves its connection without an answer.
  best_effort("serve a connection", [&] { handler(connection); });
  connection.shut_down();
}

HttpServer::HttpServer(HttpServerOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::route(std::string method, std::string path, HttpHandler handler) {
  state_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void HttpServer::fallback(HttpHandler handler) { state_->fallback = std::move(handler); }

uint16_t HttpServer::start(uint16_t port) {
  ErrorCode error;
  tcp::acceptor& acceptor = state_->acceptor;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  state_->listening = SoleFd::open([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  if (!state_->listening) throw OsError(errno, "could not listen on 127.0.0.1");
  acceptor.assign(endpoint.protocol(), state_->listening.get(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(state_->options.backlog, error);
  if (!error) acceptor.non_blocking(true, error);  // connections are taken until none waits
  if (error) {
    ErrorCode ignored;
    acceptor.release(ignored);
    state_->listening.reset();
    throw OsError(fmt::format("could not listen on 127.0.0.1: {}", error.message()), error.value());
  }
  note_door(acceptor.native_handle());
  state_->port = acceptor.local_endpoint().port();
  state_->accept_next(state_);
  state_->accepting = run_in_background(state_->options.thread_name, [state = state_] { state->accept_context.run(); });
  return state_->port;
}

void HttpServer::stop(Seconds wait) {
  if (!state_->accepting || state_->stopping.exchange(true)) return;
  state_->accept_context.stop();
  {
    const std::lock_guard lock(state_->connections_mutex);
    for (const auto& each : state_->connections) {
      if (const auto context = each.lock()) context->stop();
    }
  }
  // The socket is closed only once no thread runs its context, or a stopped context could leave it listening.
  if (state_->accepting->wait_for(wait)) {
    ErrorCode ignored;
    state_->acceptor.release(ignored);
    state_->listening.reset();
  }
}

uint16_t HttpServer::port() const { return state_->port; }

LoopbackReply loopback_request(uint16_t port, std::string_view method, std::string_view target,
                               const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                               Seconds timeout, size_t max_body, const PeerCheck& check) {
  asio::io_context context(1);
  beast::tcp_stream stream(context);
  const auto fail = [](const ErrorCode& error, std::string_view step) -> LoopbackReply {
    if (error == beast::error::timeout) throw TimeoutError(fmt::format("no answer from the local peer ({})", step));
    throw ConnectionError(fmt::format("local peer failed ({}): {}", step, error.message()));
  };
  stream.expires_after(to_steady(timeout));
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  // Ours alone: a child forked meanwhile holds no request of ours open.
  if (const int fd = open_sole_socket([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }); fd >= 0) {
    ErrorCode error;
    stream.socket().assign(tcp::v4(), fd, error);
    if (error) ::close(fd);
  }
  if (const ErrorCode error = wait_for(context, [&](auto done) { stream.async_connect(endpoint, done); }))
    return fail(error, "connect");
  if (check) {
    if (Outcome peer = check(stream.socket().native_handle()); !peer) throw PeerRefused(peer.message);
  }

  http::request<http::string_body> request{http::string_to_verb(beast::string_view(method.data(), method.size())),
                                           std::string(target), 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = std::string(body);
  request.prepare_payload();
  stream.expires_after(to_steady(timeout));
  if (const ErrorCode error = wait_for(context, [&](auto done) { http::async_write(stream, request, done); }))
    return fail(error, "write");

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_body + 1);
  stream.expires_after(to_steady(timeout));
  const ErrorCode error = wait_for(context, [&](auto done) { http::async_read(stream, buffer, parser, done); });
  LoopbackReply reply;
  if (error == http::error::body_limit) {
    reply.truncated = true;
  } else if (error) {
    return fail(error, "read");
  }
  reply.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get())
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  reply.body = parser.get().body();
  if (reply.body.size() > max_body) {
    reply.body.resize(max_body);
    reply.truncated = true;
  }
  ErrorCode ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return reply;
}

}  // namespace qorvane::net
