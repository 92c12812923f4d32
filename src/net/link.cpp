/*
 * Opens TCP connections, optionally wraps them in TLS, and moves bytes over them without ever
 * blocking inside a socket call. Each operation tries first and, when the socket is not ready,
 * sleeps in `Pace::wait`, where cancellation and the deadline end it by an exception. A link
 * starts as plain TCP from `open`; `start_tls` then sets `ssl_`, which switches writes and reads
 * to OpenSSL. TLS settings are shared by the whole process, one context for each certificate
 * bundle.
 */
#include "net/link.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/locked.hpp"
#include "base/sole_fd.hpp"
#include "base/thread.hpp"
#include "net/http.hpp"

namespace qorvane::net::detail {
namespace {

constexpr const char* hashed_authorities = "/etc/ssl/certs";

/// Addresses of a host, or why there are none.
struct Lookup {
  std::vector<sockaddr_storage> addresses;
  // Empty when the lookup worked; `resolve` throws on anything else.
  std::string failure;
};

// Accepts numeric addresses only and asks no name server. `start_tls` calls it with port 0 merely
// to tell an address from a name.
std::optional<sockaddr_storage> literal_address(const std::string& host, int port) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return storage;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return storage;
  }
  return std::nullopt;
}

// Runs on a background thread, so a failed lookup is handed back as text for `resolve` to throw on
// the caller's thread.
Lookup look_up(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); status != 0) {
    return {.failure = fmt::format("cannot resolve {}: {}", host, ::gai_strerror(status))};
  }
  Lookup lookup;
  for (const addrinfo* each = found; each; each = each->ai_next) {
    sockaddr_storage storage{};
    // Copied out because the list is freed below; `sockaddr_storage` has room for either family.
    std::memcpy(&storage, each->ai_addr, each->ai_addrlen);
    lookup.addresses.push_back(storage);
  }
  ::freeaddrinfo(found);
  return lookup;
}

/// The name is looked up on a thread of its own, as the system's lookup cannot be cancelled; one that is given
/// up on ends by itself.
std::vector<sockaddr_storage> resolve(const std::string& host, int port, Pace& pace) {
  if (auto literal = literal_address(host, port)) return {*literal};
  auto lookup = std::make_shared<Locked<Lookup>>();
  // The thread shares ownership of the result and copies the name: a cancel or time-out throws out
  // of the wait below while the lookup may still be running.
  const Event done = run_in_background("resolve", [lookup, host, port] { lookup->set(look_up(host, port)); });
  while (!done.is_set()) pace.wait(-1, 0, &done);
  Lookup result = lookup->get();
  if (!result.failure.empty()) throw ConnectionError(result.failure);
  return result.addresses;
}

socklen_t length_of(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

/// A connected socket, or the reason the last address gave.
Fd connect_any(const std::vector<sockaddr_storage>& addresses, const std::string& where, Pace& pace) {
  // Reported as it stands when the list is empty; otherwise each failed address overwrites it.
  std::string failure = "no address";
  for (const sockaddr_storage& address : addresses) {
    // Ours alone: a child forked meanwhile keeps no request of ours running at the other end.
    Fd fd(open_sole_socket([&] { return ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }));
    if (!fd) throw ConnectionError(fmt::format("cannot open a socket: {}", std::strerror(errno)));
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    int error = 0;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length_of(address)) != 0) {
      error = errno;
      // A non-blocking connect goes on in the background. The socket turns writable once the
      // attempt is over, whether it worked or not, and SO_ERROR then tells which: 0 means
      // connected. A time-out in this wait leaves the whole loop, so the remaining addresses are
      // not tried.
      if (error == EINPROGRESS) {
        pace.wait(fd.get(), POLLOUT);
        socklen_t size = sizeof error;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
      }
    }
    if (error == 0) return fd;
    failure = std::strerror(error);
  }
  throw ConnectionError(fmt::format("cannot connect to {}: {}", where, failure));
}

// Empties this thread's OpenSSL error queue and keeps the last entry. An empty queue gives the
// general text.
std::string tls_error_text() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> line{};
    ERR_error_string_n(code, line.data(), line.size());
    text = line.data();
  }
  return text.empty() ? "the connection broke" : text;
}

// A named bundle is the only source of authorities: if it cannot be read, that is an error and the
// system's are not tried instead. Without one, the hashed directory is used if it has entries
// ending in ".0" and loads, else OpenSSL's default paths.
SSL_CTX* make_context(const std::string& bundle) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) throw ConnectionError("cannot set up TLS: " + tls_error_text());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // Partial writes let SSL_write return after part of the data, which `write_all` then takes off
  // the front and counts as progress.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The HTTP framing tells a whole answer from a cut one; many servers close without a word.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Makes the handshake itself fail on a certificate that does not verify, so `start_tls` needs no
  // check of its own after success.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  bool loaded = false;
  if (!bundle.empty()) {
    loaded = SSL_CTX_load_verify_locations(context, bundle.c_str(), nullptr) == 1;
    if (!loaded) {
      SSL_CTX_free(context);
      throw ConnectionError(fmt::format("cannot read the certificate bundle {}", bundle));
    }
  } else {
    // A hashed directory is read one certificate at a time; the default bundle is parsed whole.
    static const bool hashed =
        std::ranges::any_of(list_dir(hashed_authorities), [](const Path& entry) { return entry.extension() == ".0"; });
    loaded = hashed && SSL_CTX_load_verify_locations(context, nullptr, hashed_authorities) == 1;
    if (!loaded) SSL_CTX_set_default_verify_paths(context);
  }
  // A load that failed before the fallback may have left errors queued, which must not turn up in
  // a later message.
  ERR_clear_error();
  return context;
}

/// The settings that verify servers: the bundle that REQUESTS_CA_BUNDLE or SSL_CERT_FILE names, else the
/// system's authorities. Made once for each bundle. Throws ConnectionError.
SSL_CTX* tls_context() {
  static Locked<std::map<std::string, SSL_CTX*>> contexts;
  const std::string bundle = env::get("REQUESTS_CA_BUNDLE", env::get("SSL_CERT_FILE"));
  auto made = contexts.lock();
  // A reference into the map, null for a new bundle. If `make_context` throws, the slot stays null
  // and the next call tries again. The lock is held throughout, so two threads cannot both build
  // the same context.
  SSL_CTX*& context = (*made)[bundle];
  if (!context) context = make_context(bundle);
  return context;
}

}  // namespace

void Pace::check_cancel() const {
  if (cancel_ && cancel_->is_set()) throw Interrupted{};
}

// Returns once any watched descriptor reports something, including an error or hang-up, so callers
// must retry their operation to learn what happened. A negative `fd` watches the events alone, as
// `resolve` does. Cancellation is tested again after the poll and wins over a ready socket.
void Pace::wait(int fd, short events, const Event* also) const {
  std::array<pollfd, 3> watched{};
  nfds_t count = 0;
  if (fd >= 0) watched[count++] = {.fd = fd, .events = events, .revents = 0};
  if (also) watched[count++] = {.fd = also->fd(), .events = POLLIN, .revents = 0};
  if (cancel_) watched[count++] = {.fd = cancel_->fd(), .events = POLLIN, .revents = 0};
  while (true) {
    check_cancel();
    if (deadline_.expired()) throw TimeoutError("the request timed out");
    const int ready = ::poll(watched.data(), count, deadline_.poll_millis());
    if (ready < 0 && errno != EINTR) throw ConnectionError(fmt::format("cannot wait: {}", std::strerror(errno)));
    check_cancel();
    // A poll that timed out or was interrupted by a signal goes round again, where an expired
    // deadline throws.
    if (ready > 0) return;
  }
}

void load_tls() {
  try {
    tls_context();
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the request itself will say why
  }
}

std::string address_of(const std::string& host, int family, Pace& pace) {
  for (const sockaddr_storage& address : resolve(host, 0, pace)) {
    if (address.ss_family != family) continue;
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* bytes = family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr)
                            : &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    if (inet_ntop(family, bytes, text.data(), text.size())) return text.data();
  }
  throw ConnectionError(fmt::format("cannot resolve {}", host));
}

// Lookup and connecting share one `pace`, so both count against the same limits. The socket stays
// non-blocking for the life of the link.
std::unique_ptr<Link> Link::open(const std::string& host, int port, Pace& pace) {
  const std::string where = fmt::format("{}:{}", host, port);
  return std::unique_ptr<Link>(new Link(connect_any(resolve(host, port, pace), where, pace)));
}

Link::~Link() {
  // This leaves the descriptor open, since SSL_set_fd does not hand over ownership; `fd_` still
  // has it.
  if (ssl_) SSL_free(ssl_);
}

void Link::start_tls(const std::string& host, Pace& pace) {
  ssl_ = SSL_new(tls_context());
  if (!ssl_) throw ConnectionError("cannot set up TLS: " + tls_error_text());
  SSL_set_fd(ssl_, fd_.get());
  // An address is compared with the certificate's IP entries and is not sent as a server name,
  // which may only be a host name. A name is both sent, so that the server can pick its
  // certificate, and checked.
  if (literal_address(host, 0)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
  }
  while (true) {
    // SSL_get_error also looks at the error queue, so a stale entry would distort its answer. The
    // same holds before each SSL_write and SSL_read.
    ERR_clear_error();
    const int status = SSL_connect(ssl_);
    if (status == 1) return;
    const int error = SSL_get_error(ssl_, status);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      pace.wait(fd_.get(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
      continue;
    }
    // Asked first because a refused certificate has a more telling reason than the general
    // handshake error.
    if (const long verdict = SSL_get_verify_result(ssl_); verdict != X509_V_OK) {
      throw ConnectionError(
          fmt::format("the certificate of {} was refused: {}", host, X509_verify_cert_error_string(verdict)));
    }
    throw ConnectionError(fmt::format("TLS with {} failed: {}", host, tls_error_text()));
  }
}

void Link::write_all(std::string_view bytes, Pace& pace) {
  while (!bytes.empty()) {
    pace.check_cancel();
    ssize_t sent = 0;
    // TLS may have to read before it can go on writing, so the direction to wait for can change.
    short wanted = POLLOUT;
    if (ssl_) {
      ERR_clear_error();
      // The length is an int there, so larger data goes in pieces of at most 1 << 30 bytes.
      const int status = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30)));
      sent = status;
      if (status <= 0) {
        const int error = SSL_get_error(ssl_, status);
        if (error == SSL_ERROR_WANT_READ)
          wanted = POLLIN;
        else if (error != SSL_ERROR_WANT_WRITE)
          throw ConnectionError("cannot send: " + tls_error_text());
        sent = 0;
      }
    } else {
      // With MSG_NOSIGNAL a connection closed by the other side gives an error here instead of a
      // SIGPIPE that would end the process.
      sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno != EAGAIN && errno != EINTR) {
          throw ConnectionError(fmt::format("cannot send: {}", std::strerror(errno)));
        }
        sent = 0;
      }
    }
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      pace.progress();
    } else {
      pace.wait(fd_.get(), wanted);
    }
  }
}

// Makes one attempt without waiting. A positive count is data, 0 is the end of the stream, and
// nullopt means nothing yet, with `wanted` set to the event to poll for before trying again.
std::optional<size_t> Link::try_read(char* buffer, size_t size, short& wanted) {
  wanted = POLLIN;
  if (ssl_) {
    ERR_clear_error();
    const int status = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (status > 0) return static_cast<size_t>(status);
    const int error = SSL_get_error(ssl_, status);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if (error == SSL_ERROR_WANT_READ) return std::nullopt;
    if (error == SSL_ERROR_WANT_WRITE) {
      wanted = POLLOUT;
      return std::nullopt;
    }
    if (error == SSL_ERROR_SYSCALL && errno == 0) return 0;
    throw ConnectionError("the connection broke: " + tls_error_text());
  }
  const ssize_t got = ::recv(fd_.get(), buffer, size, 0);
  if (got >= 0) return static_cast<size_t>(got);
  if (errno == EAGAIN || errno == EINTR) return std::nullopt;
  throw ConnectionError(fmt::format("the connection broke: {}", std::strerror(errno)));
}

// Must try before it waits: OpenSSL may already hold decrypted bytes that poll on the socket
// cannot see. An end of stream returns 0 and does not count as progress.
size_t Link::read_some(char* buffer, size_t size, Pace& pace) {
  while (true) {
    pace.check_cancel();
    short wanted = POLLIN;
    if (const auto got = try_read(buffer, size, wanted)) {
      if (*got > 0) pace.progress();
      return *got;
    }
    pace.wait(fd_.get(), wanted);
  }
}

// Never takes more than `size` bytes, so what follows stays for the next reader. A request for 4
// may take reads of 3 and 1; an end in between throws.
std::string Link::read_exactly(size_t size, Pace& pace) {
  std::string bytes(size, '\0');
  for (size_t at = 0; at < size;) {
    const size_t got = read_some(bytes.data() + at, size - at, pace);
    if (got == 0) throw ConnectionError("the connection was closed");
    at += got;
  }
  return bytes;
}

// `wanted` is dropped, as the caller does not wait: nullopt just means that nothing is there now.
std::optional<size_t> Link::read_now(char* buffer, size_t size) {
  short wanted = POLLIN;
  return try_read(buffer, size, wanted);
}

bool Link::still_idle() const {
  pollfd watched{.fd = fd_.get(), .events = POLLIN, .revents = 0};
  // A zero time-out makes this a mere look. An idle server sends nothing, so readable data, a
  // close or an error all make the result nonzero and rule out reuse.
  return ::poll(&watched, 1, 0) == 0;
}

}  // namespace qorvane::net::detail
