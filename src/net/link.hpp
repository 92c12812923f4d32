#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/event.hpp"
#include "base/fd.hpp"

struct ssl_st;

/// A connection of the lean HTTP client: a socket, and TLS over it once asked. Private to the HTTP client.
namespace qorvane::net::detail {

/// How long a request may wait: its cancel event ends any wait with Interrupted, and a silence longer than the
/// limit with TimeoutError. The limit is read at each wait, so a caller may change it while the answer streams.
class Pace {
 public:
  Pace(std::optional<Event> cancel, const Seconds& silence) : cancel_(std::move(cancel)), silence_(&silence) {}

  /// The first wait, for a connection, may have a limit of its own.
  void begin(Seconds first) { deadline_ = Deadline(first); }
  /// Something was sent or arrived: the silence starts anew.
  void progress() { deadline_ = Deadline(*silence_); }
  void check_cancel() const;
  /// Until `fd` is ready for `events` (POLLIN, POLLOUT), or `also` is set when given.
  void wait(int fd, short events, const Event* also = nullptr) const;

 private:
  std::optional<Event> cancel_;
  const Seconds* silence_;
  Deadline deadline_;
};

/// The host's first address, as text, looked up as a connection would. For a proxy that is given addresses.
std::string address_of(const std::string& host, int family, Pace& pace);

class Link {
 public:
  /// Connects to the host, resolving its name unless it is an address. Throws ConnectionError, TimeoutError,
  /// Interrupted.
  static std::unique_ptr<Link> open(const std::string& host, int port, Pace& pace);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();

  /// Speaks TLS from here on, with the host's name sent and checked against its certificate.
  void start_tls(const std::string& host, Pace& pace);
  void write_all(std::string_view bytes, Pace& pace);
  /// Some bytes into `buffer`; 0 at the end of the stream.
  size_t read_some(char* buffer, size_t size, Pace& pace);
  /// Exactly `size` bytes; the end of the stream before is a ConnectionError.
  std::string read_exactly(size_t size, Pace& pace);
  /// What can be read without waiting: bytes, 0 at the end, no value when nothing is there.
  std::optional<size_t> read_now(char* buffer, size_t size);
  /// Whether an idle connection can carry another request: the server has neither closed it nor sent anything.
  bool still_idle() const;

 private:
  explicit Link(Fd fd) : fd_(std::move(fd)) {}
  /// The read, as `read_now` gives it, and what to wait for when nothing came.
  std::optional<size_t> try_read(char* buffer, size_t size, short& wanted);

  Fd fd_;
  ssl_st* ssl_ = nullptr;
};

}  // namespace qorvane::net::detail
