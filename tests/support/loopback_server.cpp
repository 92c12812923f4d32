/*
 * Listens on a loopback port, accepts clients on one thread and serves each connection on another
 * until the stop event is set. A connection's loop reads a request, records it, asks the handler
 * for a reply and writes as much of it as the reply's `end` allows.
 */
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace qorvane::test {

LoopbackServer::LoopbackServer(Handler handler)
    : handler_(std::move(handler)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // The port is left at 0, so the system picks a free one; `getsockname` then writes it back into
  // `address` for the URL.
  sockaddr_in address{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof address;
  const int fd = listener_.get();
  if (::bind(fd, generic, size) != 0 || ::listen(fd, 16) != 0 || ::getsockname(fd, generic, &size) != 0) {
    throw OsError(errno);
  }
  url_ = fmt::format("http://127.0.0.1:{}", ntohs(address.sin_port));
  thread_ = std::thread([this, fd] {
    // A client keeps its connections open, so each needs a thread of its own.
    std::vector<std::jthread> clients;
    // Setting `stop_` ends this wait and those in `read_request`, so the `jthread`s can be joined
    // when `clients` goes out of scope.
    while (wait_readable(fd, {}, stop_)) {
      Fd client(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      ++*connections_.lock();
      clients.emplace_back([this, client = std::move(client)]() mutable { serve(Fd(std::move(client)).get()); });
    }
  });
}

LoopbackServer::LoopbackServer(std::vector<Reply> script)
    : LoopbackServer([script = std::move(script), next = size_t{0}](const Request&) mutable {
        // With two replies the indexes run 0, 1, 1, 1.
        return script[std::min(next++, script.size() - 1)];
      }) {}

LoopbackServer::~LoopbackServer() {
  stop_.set();
  thread_.join();
}

bool LoopbackServer::read_request(int client, Request& request) const {
  std::string head;
  const auto read_more = [&](std::string& into) {
    const auto bytes = wait_readable(client, {}, stop_) ? read_some(client) : std::nullopt;
    into += bytes.value_or("");
    return bytes.has_value();
  };
  while (!contains(head, "\r\n\r\n")) {
    if (!read_more(head)) return false;
  }
  // What was read past the blank line is already the start of the body.
  std::tie(head, request.body) = split_once(head, "\r\n\r\n");
  const Strings words = split_words(head, 2);
  request.method = words[0];
  request.path = words[1];
  for (const std::string& line : split_lines(split_once(head, "\r\n").second)) {
    const auto [name, value] = split_once(line, ": ");
    request.headers[to_lower(name)] = value;
  }
  while (std::ssize(request.body) < parse_int(request.headers["content-length"]).value_or(0)) {
    if (!read_more(request.body)) return false;
  }
  return true;
}

void LoopbackServer::serve(int client) {
  for (Request request; read_request(client, request); request = {}) {
    requests_.lock()->push_back(request);
    // The lock lasts until the call returns, so handlers on different connections do not overlap.
    const Reply reply = (*handler_.lock())(request);
    if (reply.end == Reply::End::mute) continue;
    // A body of 3 bytes that is to stay unfinished is announced as 4, so the client waits for one
    // more: `drop` then closes the connection, `stall` leaves it open.
    const size_t promised = reply.body.size() + (reply.end == Reply::End::complete ? 0 : 1);
    std::string head = fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\n", reply.status, promised);
    for (const std::string& line : reply.headers) head += line + "\r\n";
    write_all(client, head + "\r\n" + reply.body);
    if (reply.end == Reply::End::drop) return;
  }
}

}  // namespace qorvane::test
