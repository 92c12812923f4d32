// The lean client's TLS and proxies, against a TLS front and proxies on loopback that relay to a plain server.
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "base/env.hpp"
#include "base/process.hpp"
#include "net/http.hpp"
#include "net/proxy_route.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"

namespace qorvane::net {
namespace {

using test::LoopbackServer;

/// Makes the files of a test authority, "ca.pem", and of certificates that it or another one signed.
void make_certificates() {
  // With set -e the first openssl call that fails ends the script, so a missing file shows up as a
  // failed run here and not as an odd TLS error later. The files land in the current directory,
  // where the fronts and the bundle variable look for them by relative name. The names a leaf is
  // valid for go through an extension file, since openssl x509 takes them from there when it
  // signs.
  const std::string script = R"(
set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
authority() { key $1.key; openssl req -x509 -new -key $1.key -subj /CN=$1 -days 2 -out $1.pem; }
leaf() {  # name, authority, alternative names
  key $1.key
  openssl req -new -key $1.key -subj /CN=$1 -out $1.csr
  printf 'subjectAltName=%s\n' "$3" > $1.ext
  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -days 1 -extfile $1.ext -out $1.pem 2>/dev/null
}
authority ca; authority stranger
leaf good ca DNS:localhost,IP:127.0.0.1
leaf elsewhere ca DNS:elsewhere.example
leaf unknown stranger DNS:localhost,IP:127.0.0.1
)";
  const RunResult made = run_process({"bash", "-c", script});
  // ASSERT_TRUE only leaves this function, but a fatal failure recorded during SetUp makes
  // GoogleTest skip the test body.
  ASSERT_TRUE(made.ok()) << made.err;
}

// Asks the kernel for the bound port, which is the way to learn it after binding to port 0.
int port_of(int listener) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// Connects over IPv4 loopback and hands the socket to the caller. A refused connection throws,
// with the errno of the failed connect.
Fd connect_to(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{
      .sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port)), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw OsError(errno);
  return fd;
}

// Blocks until exactly `size` bytes are there, since one recv may bring fewer, and throws when the
// peer closes before that. A size of 0 gives an empty string without touching the socket.
std::string take(int fd, size_t size) {
  std::string bytes(size, '\0');
  for (size_t at = 0; at < size;) {
    const ssize_t got = ::recv(fd, bytes.data() + at, size - at, 0);
    if (got <= 0) throw OsError(errno);
    at += static_cast<size_t>(got);
  }
  return bytes;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error result. Without it SIGPIPE would end
// the whole test program, and clients here do close early on purpose.
void give(int fd, std::string_view bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

/// One end of a relay: a plain socket, or TLS over one.
struct End {
  // The socket is kept for TLS ends too, because poll() needs a descriptor to watch.
  int fd;
  // Null for a plain end. It is borrowed: whoever made the session frees it after the relay has
  // ended.
  SSL* ssl = nullptr;
  // Both branches give a positive count for data and zero or less for an end or an error, so
  // pump() needs a single test for either kind.
  ssize_t read(char* buffer, size_t size) const {
    return ssl ? SSL_read(ssl, buffer, static_cast<int>(size)) : ::recv(fd, buffer, size, 0);
  }
  void write(const char* bytes, size_t size) const {
    if (ssl)
      SSL_write(ssl, bytes, static_cast<int>(size));
    else
      give(fd, {bytes, size});
  }
};

// Relays in both directions on one thread until either end closes or `stop` is set. Only `a` is
// checked for bytes held back by TLS, so a TLS end has to be passed first.
void pump(End a, End b, const Event& stop) {
  std::array<char, 65536> buffer{};
  while (true) {
    std::array<pollfd, 3> watched{{{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}}};
    // OpenSSL may already hold decrypted bytes that poll() cannot see on the socket, and waiting
    // then could hang for good. In that round the poll is skipped and `a` alone is marked ready;
    // the other entries keep their zero revents.
    if (!(a.ssl && SSL_pending(a.ssl) > 0))
      ::poll(watched.data(), watched.size(), -1);
    else
      watched[0].revents = POLLIN;
    if (watched[2].revents) return;
    // Any event counts as ready, a hangup or an error included, so that the read that follows can
    // report the end.
    for (const auto& [from, to, ready] : {std::tuple(a, b, watched[0].revents), std::tuple(b, a, watched[1].revents)}) {
      if (!ready) continue;
      const ssize_t got = from.read(buffer.data(), buffer.size());
      if (got <= 0) return;
      to.write(buffer.data(), static_cast<size_t>(got));
    }
  }
}

/// Accepts connections on loopback and hands each to `serve` on a thread of its own.
class Listener {
 public:
  // Takes a free port and starts the accepting thread. `serve` runs on several threads at once
  // when connections overlap, so the state it touches needs a lock.
  explicit Listener(std::function<void(Fd, const Event&)> serve) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The port is left at 0, so the kernel picks a free one and listeners can exist side by side.
    sockaddr_in address{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), 16);
    // Read before the thread starts and not changed after, which is why port() needs no lock.
    port_ = port_of(listener_.get());
    thread_ = std::thread([this, serve = std::move(serve)] {
      // A jthread joins when it is destroyed, so leaving this lambda waits for every client
      // thread. That also keeps `serve`, which they hold by reference, alive for as long as they
      // use it.
      std::vector<std::jthread> clients;
      while (wait_readable(listener_.get(), {}, stop_)) {
        Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // The lambda is mutable because the descriptor is moved on from its capture into `serve`.
        clients.emplace_back([this, &serve, client = std::move(client)]() mutable { serve(std::move(client), stop_); });
      }
    });
  }
  // The event must be set before the join: it ends the accept loop and the relays that wait on it,
  // and the join would otherwise wait for them forever. The members are destroyed only after the
  // thread is gone.
  ~Listener() {
    stop_.set();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  Fd listener_;
  int port_ = 0;
  Event stop_;
  std::thread thread_;
};

/// TLS in front of a plain server, with the certificate `name`.pem.
class TlsFront {
 public:
  TlsFront(const LoopbackServer& behind, const std::string& name)
      : TlsFront(std::stoi(behind.url().substr(behind.url().rfind(':') + 1)), name) {}
  // The listener already runs when the body loads the certificate, but its port can only be asked
  // for once the constructor is done, so a test's connection meets a finished context.
  TlsFront(int behind, const std::string& name)
      : behind_(behind),
        context_(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free),
        listener_([this](Fd client, const Event& stop) { serve(std::move(client), stop); }) {
    SSL_CTX_use_certificate_file(context_.get(), (name + ".pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context_.get(), (name + ".key").c_str(), SSL_FILETYPE_PEM);
    // The callback is a plain C function without captures, so the object reaches it through the
    // separate argument.
    SSL_CTX_set_tlsext_servername_callback(context_.get(), &note_name);
    SSL_CTX_set_tlsext_servername_arg(context_.get(), this);
  }

  std::string url(const std::string& host = "localhost") const {
    return fmt::format("https://{}:{}", host, listener_.port());
  }
  int port() const { return listener_.port(); }
  // One entry for each handshake that got as far as the server name, even if the client then
  // refused the certificate; sessions() counts only completed handshakes.
  Strings names() const { return names_.get(); }
  int sessions() const { return sessions_.get(); }

 private:
  // Runs within the handshake, on the connection's thread. A client that sends no name is noted as
  // an empty string, and OK lets the handshake go on in both cases.
  static int note_name(SSL* ssl, int*, void* self) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    static_cast<TlsFront*>(self)->names_.lock()->push_back(name ? name : "");
    return SSL_TLSEXT_ERR_OK;
  }

  // The plain server is contacted only after a completed handshake, so a client that rejects the
  // certificate leaves no request there.
  void serve(Fd client, const Event& stop) {
    SSL* ssl = SSL_new(context_.get());
    SSL_set_fd(ssl, client.get());
    if (SSL_accept(ssl) == 1) {
      ++*sessions_.lock();
      const Fd plain = connect_to(behind_);
      pump({client.get(), ssl}, {plain.get()}, stop);
    }
    SSL_free(ssl);
  }

  int behind_;
  /// Freed only once the listener, declared after it, has ended every connection that uses it.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  // Written by connection threads while the test reads it, hence the lock.
  Locked<Strings> names_;
  Locked<int> sessions_;
  Listener listener_;
};

/// A proxy that relays each connection to the port its handshake names, and notes what it was asked.
class TestProxy {
 public:
  /// The handshake answers the client and gives what was asked for and the port to connect to.
  using Handshake = std::function<std::pair<std::string, int>(int client)>;
  // Each connection goes through the handshake, is noted, and is then relayed. The note is made
  // before any byte is relayed, so once a fetch has its answer the test can rely on finding it in
  // asked().
  explicit TestProxy(Handshake handshake)
      : handshake_(std::move(handshake)), listener_([this](Fd client, const Event& stop) {
          const auto [asked, port] = handshake_(client.get());
          asked_.lock()->push_back(asked);
          const Fd target = connect_to(port);
          pump({client.get()}, {target.get()}, stop);
        }) {}
  // The scheme is the caller's choice because one proxy serves several: socks5 and socks5h speak
  // the same protocol and differ in who resolves the host name.
  std::string url(const std::string& scheme) const {
    return fmt::format("{}://127.0.0.1:{}", scheme, listener_.port());
  }
  Strings asked() const { return asked_.get(); }

 private:
  Handshake handshake_;
  Locked<Strings> asked_;
  Listener listener_;
};

// Answers a CONNECT request. From "CONNECT localhost:4433 HTTP/1.1" the last colon leads to "4433
// HTTP/1.1", of which stoi reads 4433 and stops at the blank.
std::pair<std::string, int> http_tunnel(int client) {
  // The head is read a byte at a time so that nothing past the blank line is taken; those bytes
  // belong to the relay.
  std::string head;
  while (!contains(head, "\r\n\r\n")) head += take(client, 1);
  give(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  const std::string line = first_line(head);
  return {line, std::stoi(line.substr(line.rfind(':') + 1))};
}

// The high byte comes first: 0x1f 0x90 is 31 * 256 + 144 = 8080. Without the casts a byte from
// 0x80 up could turn negative and spoil the sum.
int port_bytes(std::string_view two) {
  return static_cast<unsigned char>(two[0]) << 8 | static_cast<unsigned char>(two[1]);
}

// Plays a SOCKS5 server that wants no login and reports whether the client sent an address or a
// name, which shows where the name was resolved.
std::pair<std::string, int> socks5(int client) {
  const std::string greeting = take(client, 2);
  // The second greeting byte counts the login methods that follow. They must be consumed, though
  // they are ignored, or the request would be read from the wrong place.
  take(client, static_cast<unsigned char>(greeting[1]));
  // The length is given because the reply contains a zero byte, at which a conversion from a plain
  // literal would stop.
  give(client, std::string("\5\0", 2));
  const std::string ask = take(client, 4);
  std::string where;
  // Type 1 is an IPv4 address of four bytes. Anything else is read as a name behind a length byte,
  // so an IPv6 address would be misread.
  if (ask[3] == 1) {
    const std::string bytes = take(client, 4);
    where = fmt::format("ip {}.{}.{}.{}", int(uint8_t(bytes[0])), int(uint8_t(bytes[1])), int(uint8_t(bytes[2])),
                        int(uint8_t(bytes[3])));
  } else {
    where = "name " + take(client, static_cast<unsigned char>(take(client, 1)[0]));
  }
  const int port = port_bytes(take(client, 2));
  give(client, std::string("\5\0\0\1\0\0\0\0\0\0", 10));
  return {where, port};
}

// Plays a SOCKS4 server, and 4a with it. The fixed eight bytes hold version, command, port in
// bytes 2 and 3, and address in bytes 4 to 7.
std::pair<std::string, int> socks4(int client) {
  const std::string ask = take(client, 8);
  std::string user;
  // The user id runs up to a zero byte and is dropped, but it has to be read before a name can
  // follow.
  for (char c; (c = take(client, 1)[0]) != '\0';) user += c;
  std::string where = fmt::format("ip {}.{}.{}.{}", int(uint8_t(ask[4])), int(uint8_t(ask[5])), int(uint8_t(ask[6])),
                                  int(uint8_t(ask[7])));
  // In SOCKS4a an address of this form says that the client left the name unresolved and sends it
  // after the user id, again ended by a zero byte.
  if (where == "ip 0.0.0.1") {
    where = "name ";
    for (char c; (c = take(client, 1)[0]) != '\0';) where += c;
  }
  give(client, std::string("\0\x5a\0\0\0\0\0\0", 8));
  return {where, port_bytes(ask.substr(2, 2))};
}

/// Answers every request with an event stream whose last event is "[DONE]" and whose body's end it writes apart:
/// a moment later, never, or not at all as it closes the connection instead; or it goes on sending more of the body
/// without a pause long enough to count as silence, until a second connection comes.
class LateEnd {
 public:
  enum class End { late, never, closed, trickles };
  // The connection is counted before it is served, so a second one is visible to a trickle still
  // running on the first.
  LateEnd(bool chunked, End end)
      : chunked_(chunked), end_(end), listener_([this](Fd client, const Event& stop) {
          ++*connections_.lock();
          serve(client.get(), stop);
        }) {}
  std::string url() const { return fmt::format("http://127.0.0.1:{}", listener_.port()); }
  int port() const { return listener_.port(); }
  int connections() const { return connections_.get(); }
  size_t trickled() const { return trickled_.get(); }

 private:
  // Serves one request after another on the same connection, which lets a client that keeps it
  // show up as a single connection.
  void serve(int client, const Event& stop) {
    const std::string events = "data: one\n\ndata: [DONE]\n\n";
    for (std::string head;; head.clear()) {
      while (!contains(head, "\r\n\r\n")) {
        const auto bytes = wait_readable(client, {}, stop) ? read_some(client) : std::nullopt;
        if (!bytes || bytes->empty()) return;
        head += *bytes;
      }
      // The event text is 25 bytes long, so its chunk is announced as 19 in hex. The empty chunk
      // that would end the body is held back.
      if (chunked_) {
        give(client,
             fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n", events.size(), events));
      } else {
        // The length promises one byte more than is sent, 26 for 25, and that byte is the late
        // end. For a trickle it promises 1 GiB, which the test never gets near.
        const size_t more = end_ == End::trickles ? 1 << 30 : 1;
        give(client, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", events.size() + more, events));
      }
      if (end_ == End::closed) return;
      if (end_ == End::trickles) return trickle(client, stop);
      // The wait for `never` outlasts the test, and the stop event cuts it short when the server
      // is destroyed.
      if (stop.wait_for(end_ == End::late ? Seconds(50ms) : Seconds(600s))) return;
      give(client, chunked_ ? "0\r\n\r\n" : "\n");
    }
  }

  // Sends 512 line feeds about every 20 ms. Blank lines carry no event, so a reader sees traffic
  // but nothing new.
  void trickle(int client, const Event& stop) {
    const std::string piece(512, '\n');
    while (connections_.get() == 1 && !stop.wait_for(Seconds(20ms))) {
      give(client, chunked_ ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece) : piece);
      *trickled_.lock() += piece.size();
    }
  }

  const bool chunked_;
  const End end_;
  Locked<int> connections_;
  Locked<size_t> trickled_;
  Listener listener_;
};

/// Reads an event stream up to its own end mark, as the model's reader does, and leaves the rest.
std::string read_to_mark(const HttpRequest& request) {
  // The stream is destroyed with the rest of the body unread; how the client treats the connection
  // at that point is what the LateEnd test measures.
  HttpStream stream(request);
  std::string got;
  while (!contains(got, "[DONE]")) got += stream.read().value();
  return got;
}

HttpRequest lean(std::string url) { return {.url = std::move(url), .client = HttpClient::lean}; }

/// Servers are verified against this bundle alone; "" for the system's authorities.
void trust(const char* variable, const std::string& bundle) {
  // Both variables are cleared first, so that one left by an earlier case cannot take part in the
  // next.
  env::unset("REQUESTS_CA_BUNDLE");
  env::unset("SSL_CERT_FILE");
  if (!bundle.empty()) env::set(variable, bundle);
}

// The plain server is built anew for each test, so the request counts start at zero.
struct LeanHttp : testing::Test {
  void SetUp() override { make_certificates(); }
  const LoopbackServer server{std::vector<LoopbackServer::Reply>{{.body = "behind"}}};
};

TEST_F(LeanHttp, VerifiesTheServerAgainstTheNamedAuthoritiesAndKeepsTheConnection) {
  const TlsFront front(server, "good");
  // Both variables name the same bundle, so the second round is expected to reuse the connections
  // of the first.
  for (const char* variable : {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE"}) {
    trust(variable, "ca.pem");
    EXPECT_EQ(fetch(lean(front.url() + "/a")).body, "behind") << variable;
    EXPECT_EQ(fetch(lean(front.url("127.0.0.1") + "/b")).body, "behind") << variable;
  }
  trust("SSL_CERT_FILE", "ca.pem");
  EXPECT_EQ(fetch(lean(front.url() + "/c")).body, "behind");
  // A name is sent to choose the certificate, an address is not; one connection serves each origin and bundle.
  EXPECT_THAT(front.names(), testing::ElementsAre("localhost", ""));
  // Five requests, two in each round and one after, share two sessions: one for localhost and one
  // for 127.0.0.1.
  EXPECT_EQ(front.sessions(), 2);
  EXPECT_EQ(server.requests().size(), 5U);
  EXPECT_EQ(server.requests().back().path, "/c");
}

TEST_F(LeanHttp, RefusesAServerThatTheAuthoritiesDoNotVouchFor) {
  const struct {
    const char* certificate;
    const char* bundle;
    const char* reason;
  } cases[] = {
      {"unknown", "ca.pem", "refused: unable to get local issuer certificate"},  // another authority signed it
      {"elsewhere", "ca.pem", "refused: hostname mismatch"},                     // for another name
      {"good", "", "refused: unable to get local issuer certificate"},  // the system's authorities do not know ours
      {"good", "missing.pem", "cannot read the certificate bundle missing.pem"},
  };
  for (const auto& each : cases) {
    const TlsFront front(server, each.certificate);
    trust("SSL_CERT_FILE", each.bundle);
    try {
      fetch(lean(front.url()));
      // Reached only if the fetch came back without throwing.
      ADD_FAILURE() << each.certificate << " was taken";
    } catch (const ConnectionError& error) {
      EXPECT_THAT(error.what(), testing::HasSubstr(each.reason)) << each.certificate;
    }
  }
  // The certificate is judged before the request is sent, so nothing may have reached the server
  // behind.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(LeanHttp, KeepsAConnectionWhoseBodyEndsAfterTheReaderStoppedAndOnlyThat) {
  trust("SSL_CERT_FILE", "ca.pem");
  using End = LateEnd::End;
  // One connection means that the second request reused the first one's; two mean that the client
  // gave it up.
  const struct {
    End end;
    int connections;
  } cases[] = {{End::late, 1}, {End::never, 2}, {End::closed, 2}, {End::trickles, 2}};
  for (const auto& each : cases) {
    for (const bool chunked : {true, false}) {
      for (const bool tls : {false, true}) {
        // Hides the fixture's server of the same name within this loop.
        const LateEnd server(chunked, each.end);
        // Built in place, as a running front cannot be moved. Declared after the server, it is
        // destroyed first and so ends its relays while the server still stands.
        const std::optional<TlsFront> front =
            tls ? std::optional<TlsFront>(std::in_place, server.port(), "good") : std::nullopt;
        const std::string url = front ? front->url() : server.url();
        const auto where = fmt::format("end {} chunked {} tls {}", int(each.end), chunked, tls);
        // What follows the mark (the late end, the trickle) may come in the same read as the mark.
        const std::string events = "data: one\n\ndata: [DONE]\n\n", got = read_to_mark(lean(url + "/a"));
        EXPECT_EQ(got.substr(0, events.size()), events) << where;
        EXPECT_EQ(got.find_first_not_of('\n', events.size()), std::string::npos) << where;
        EXPECT_THAT(read_to_mark(lean(url + "/b")), testing::HasSubstr("[DONE]")) << where;
        // Behind a front the count still holds, since each TLS session opens one plain connection.
        // The trickle bound below, 32 KiB, is 64 pieces or about 1.3 seconds of sending.
        EXPECT_EQ(server.connections(), each.connections) << where;
        // The unread rest is given up within a quarter of a second, not read on to the limit of what is skipped.
        EXPECT_LT(server.trickled(), 32u << 10) << where;
      }
    }
  }
}

TEST_F(LeanHttp, GoesThroughEachKindOfProxyTheEnvironmentNames) {
  const TlsFront front(server, "good");
  trust("SSL_CERT_FILE", "ca.pem");
  const TestProxy tunnel(&http_tunnel), socks_5(&socks5), socks_4(&socks4);
  const std::string plain = server.url();
  const std::string port = plain.substr(plain.rfind(':') + 1);
  const struct {
    const TestProxy& proxy;
    std::string variable, scheme, target, asked;
  } cases[] = {
      {tunnel, "https_proxy", "http", front.url() + "/t", fmt::format("CONNECT localhost:{} HTTP/1.1", front.port())},
      {socks_5, "ALL_PROXY", "socks5h", "http://localhost:" + port + "/h", "name localhost"},
      {socks_5, "all_proxy", "socks5", "http://localhost:" + port + "/5", "ip 127.0.0.1"},
      {socks_4, "http_proxy", "socks4a", "http://localhost:" + port + "/a", "name localhost"},
      {socks_4, "HTTP_PROXY", "socks4", "http://localhost:" + port + "/4", "ip 127.0.0.1"},
  };
  // Each case fetches twice, first through the proxy and then past it. The variables are removed
  // afterwards, so that the next case sees only its own.
  for (const auto& each : cases) {
    env::set(each.variable, each.proxy.url(each.scheme));
    EXPECT_EQ(fetch(lean(each.target)).body, "behind") << each.scheme;
    EXPECT_EQ(each.proxy.asked().back(), each.asked);
    // The target's host is now on the exemption list, and the fetch must succeed without the proxy
    // noting anything.
    env::set("no_proxy", "other.example,localhost");
    EXPECT_EQ(fetch(lean(each.target)).body, "behind") << each.scheme;
    env::unset("no_proxy");
    env::unset(each.variable);
  }
  // Five notes for ten requests: the exempted half went straight to the server.
  EXPECT_EQ(tunnel.asked().size() + socks_5.asked().size() + socks_4.asked().size(), 5U);
  EXPECT_EQ(server.requests().size(), 10U);
}

// A listed domain covers its subdomains but only from a dot on, so badexample.com does not match
// example.com. Blanks and a port in an entry are ignored, and address entries may be ranges.
TEST(ProxyExemption, FollowsTheUsualListForm) {
  const struct {
    const char* host;
    const char* list;
    bool exempt;
  } cases[] = {
      {"api.example.com", "example.com", true},
      {"api.example.com", ".example.com", true},
      {"badexample.com", "example.com", false},
      {"example.com", " other.org , example.com:443", true},
      {"anything", "*", true},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"::1", "[::1]", true},
      {"fd00::5", "fd00::/8", true},
      {"example.com", "", false},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(detail::exempt_from_proxy(each.host, each.list), each.exempt) << each.host << " | " << each.list;
  }
}

TEST(ProxyChoice, LeavesAProxyItDoesNotSpeakToTheBroadClient) {
  const LoopbackServer direct(std::vector<LoopbackServer::Reply>{{.body = "direct"}});
  HttpRequest request = lean(direct.url());
  request.proxy = "";
  EXPECT_EQ(fetch(request).body, "direct");
  // libcurl takes an https proxy, which this one cannot reach: a ConnectionError of libcurl's own.
  request.proxy = "https://127.0.0.1:1";
  EXPECT_THROW(fetch(request), ConnectionError);
  // The lean client's own choice of proxy rejects the https scheme with a ValueError, while the
  // fetch above fails with a ConnectionError; the difference shows that the fetch was handed on.
  EXPECT_THROW(detail::proxy_for(*Url::parse(direct.url()), request), ValueError);
}

}  // namespace
}  // namespace qorvane::net
