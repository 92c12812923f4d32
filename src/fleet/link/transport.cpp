/*
 * Lets instances on one machine find each other through small JSON records and exchange operations
 * over loopback HTTP. start() brings up the server, then publish() writes a record with its port
 * and secret; publish() has to run again within record_freshness seconds or peers stop accepting
 * the record. call() reads the target's record, presents the target's secret as bearer and signs
 * the body with its own, and the receiving answer() reads the sender's record to check that
 * signature. A request therefore needs fresh records at both ends. close() stops the server and
 * withdraws the record, sharing publish_mutex_ with publish().
 */
#include "fleet/link/transport.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/regex.hpp"
#include "foundation/json_store.hpp"
#include "net/http_server.hpp"
#include "net/peer_owner.hpp"
#include "terminal/driven_instance.hpp"

namespace qorvane::fleet::link {
namespace {

constexpr Seconds client_timeout = 8s;
constexpr const char* reference_message = "Use the exact local:… or remote:… terminal ID from /term peers";
constexpr const char* unavailable = "Terminal endpoint is unavailable";

Json reply_error(std::string_view message) { return Json::object({{"ok", false}, {"error", message}}); }

/// Whether the process holds a socket that listens on the port: the instance that a record names, serving it.
bool serves_port(int64_t pid, int port) {
  // The range checks come before the casts: a port of 65536 would wrap to 0 as uint16_t, and an
  // oversized pid could turn into another process's number.
  if (pid <= 1 || !std::in_range<pid_t>(pid) || port < 1 || port > 65535) return false;
  return std::ranges::any_of(net::listeners_on(static_cast<uint16_t>(port)), [&](const net::ListeningSocket& each) {
    return net::process_holds_socket(static_cast<pid_t>(pid), each.inode);
  });
}

}  // namespace

bool is_operation(std::string_view op) {
  return is_one_of(op, {"offer", "commit", "release", "status", "assign", "deploy", "cancel", "inspect", "writer"});
}

std::string canonical_json(const Json& value) {
  std::string text = value.dump({.compact = true, .sorted = true, .ascii = true});
  if (text.size() > max_bytes) throw LinkError("Terminal request or result is too large");
  return text;
}

// The allowed characters include no slash, so the part after the prefix can serve as a file name
// in the endpoint directory. "local:ab-1" passes; "ab-1" and "local:a/b" throw.
std::string valid_ref(const std::string& value) {
  static const Regex form(R"(^(?:local|remote):[A-Za-z0-9._-]{1,80}$)");
  if (!form.test(value)) throw LinkError(reference_message);
  return value;
}

std::string sign(std::string_view key, std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  size_t length = 0;
  // EVP_Q_mac returns null on failure and leaves no usable digest, so this throws instead of
  // returning a signature built from it.
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, sizeof digest, &length)) {
    throw LinkError("Terminal request could not be signed");
  }
  std::string hex;
  // The two-digit format keeps leading zeros, so byte 10 becomes "0a" and the 32 bytes always give
  // 64 digits.
  for (size_t i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A malformed instance id throws here, before a record is written. The secret is drawn once per
// object, and record() accepts 64 hex digits only, so the two lengths must change together.
LocalTransport::LocalTransport(Path root_home, const std::string& instance_id, std::string user_id,
                               RequestHandler handler)
    : directory_(root_home / "terminal-endpoints"),
      ref_(valid_ref("local:" + instance_id)),
      user_id_(std::move(user_id)),
      secret_(random_hex(64)),
      handler_(std::move(handler)) {}

LocalTransport::~LocalTransport() { close(); }

EndpointRecord LocalTransport::record(const std::string& reference) const {
  valid_ref(reference);
  if (!reference.starts_with("local:")) throw LinkError("Not a local terminal");
  // "local:" is six characters long, so "local:ab-1" leads to ab-1.json. valid_ref() has to run
  // before this path is built.
  const Path file = directory_ / (reference.substr(6) + ".json");
  struct stat directory_info{}, info{};
  // lstat reports a symbolic link itself instead of following it. A path that does not exist
  // passes this test and fails the next one.
  if ((::lstat(directory_.c_str(), &directory_info) == 0 && S_ISLNK(directory_info.st_mode)) ||
      (::lstat(file.c_str(), &info) == 0 && S_ISLNK(info.st_mode))) {
    throw LinkError("Unsafe terminal endpoint");
  }
  // The file must be regular, owned by this user and closed to group and others: mode 0600 passes,
  // 0640 is refused.
  if (::lstat(file.c_str(), &info) != 0 || info.st_uid != ::getuid() || (info.st_mode & 077) != 0 ||
      !S_ISREG(info.st_mode)) {
    throw LinkError(unavailable);
  }
  const auto text = read_text(file);
  const auto parsed = text ? Json::try_parse(*text) : std::nullopt;
  if (!parsed || !parsed->is_object()) throw LinkError(unavailable);
  const Json& data = *parsed;
  const auto port = data["port"].to_int();
  // The reference inside must match the one asked for, so a record copied to another file name is
  // refused. With a freshness of 15 seconds, a record stamped 16 seconds ago is unavailable.
  if (data["ref"] != reference || !data["secret"].is_string() || !is_hex(data["secret"].str(), 64) || !port ||
      *port < 1 || *port > 65535 || !data["updated"].is_number() ||
      unix_time() - data["updated"].as_double() > record_freshness) {
    throw LinkError(unavailable);
  }
  return {.ref = reference,
          .pid = data["pid"].as_int(),
          .user_id = data["user_id"].text(),
          .port = static_cast<int>(*port),
          .secret = data["secret"].str(),
          .updated = data["updated"].as_double()};
}

// Unlike record(), this ignores age, port and secret and returns none instead of throwing, so it
// can still name the process behind a stale record.
std::optional<int64_t> LocalTransport::publisher(const std::string& reference) const {
  if (!reference.starts_with("local:")) return std::nullopt;
  const Path file = directory_ / (reference.substr(6) + ".json");
  struct stat info{};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) return std::nullopt;
  const auto text = read_text(file);
  const auto parsed = text ? Json::try_parse(*text) : std::nullopt;
  if (!parsed || !parsed->is_object() || (*parsed)["ref"] != reference) return std::nullopt;
  return (*parsed)["pid"].to_int();
}

// Signal 0 delivers nothing and only probes the process. Only ESRCH drops a peer, so one that may
// not be signalled still counts. A pid of 0 or less is not probed, because kill() reads those as
// process groups.
std::vector<EndpointRecord> LocalTransport::peers(bool all_accounts) const {
  std::vector<EndpointRecord> found;
  for (const Path& file : list_dir(directory_)) {
    if (file.extension() != ".json") continue;
    try {
      EndpointRecord peer = record("local:" + file.stem().string());
      if (peer.ref == ref_ || (!all_accounts && peer.user_id != user_id_)) continue;
      // A process killed outright leaves a record that looks fresh for a while; it is no peer to offer.
      if (peer.pid > 0 && ::kill(static_cast<pid_t>(peer.pid), 0) != 0 && errno == ESRCH) continue;
      // The list serves for choosing a peer; call() reads the record again to get the port and
      // secret.
      peer.port = 0;
      peer.secret.clear();
      found.push_back(std::move(peer));
    } catch (const LinkError&) {  // NOLINT(bugprone-empty-catch): an endpoint that does not answer is left out
    }
  }
  return found;
}

std::string LocalTransport::source(const std::string& target) const {
  valid_ref(target);
  if (target.starts_with("remote:")) throw LinkError("Remote terminal linking is not active for this terminal");
  return ref_;
}

Json LocalTransport::call(const std::string& target, const std::string& op, const Json& payload) const {
  valid_ref(target);
  if (!is_operation(op)) throw LinkError("Unknown terminal operation");
  if (target.starts_with("remote:")) throw LinkError("Remote terminal transport is unavailable");
  const EndpointRecord peer = record(target);
  // The body is built once, and the same bytes are signed and sent. The receiver computes its HMAC
  // over the raw body, so serialising again in between could break the signature.
  const std::string body =
      canonical_json(Json::object({{"source", ref_}, {"op", op}, {"payload", payload}, {"at", unix_time()}}));
  net::LoopbackReply reply;
  try {
    reply = net::loopback_request(static_cast<uint16_t>(peer.port), "POST", "/term",
                                  {{"Authorization", "Bearer " + peer.secret},
                                   {"Content-Type", "application/json"},
                                   {"X-Term-Signature", sign(secret_, body)}},
                                  body, client_timeout, max_bytes, [&peer](int socket) {
                                    // An instance killed outright leaves a record that looks fresh, and its
                                    // port to anybody; a record that a process of the account rewrote names a
                                    // server of its own: the secret and the request go only to the instance
                                    // that the record names, on the port that instance serves.
                                    return net::served_by_own_account(socket) && serves_port(peer.pid, peer.port)
                                               ? Outcome::success()
                                               : Outcome::failure(unavailable);
                                  });
  } catch (const net::PeerRefused&) {
    throw LinkError(unavailable);
  } catch (const Error&) {
    // A timeout leaves open whether the target acted, so the text asks for a retry under the same
    // identity rather than a new request.
    throw LinkError("Terminal did not answer; retry using the same request identity");
  }
  const auto answer = reply.truncated ? std::nullopt : Json::try_parse(reply.body);
  if (!answer) throw LinkError("Terminal did not answer; retry using the same request identity");
  if (!answer->is_object()) throw LinkError("Invalid terminal response");
  if ((*answer)["ok"] != Json(true)) throw LinkRefused((*answer)["error"].text());
  const Json& result = (*answer)["result"];
  return result.is_object() ? result : Json::object();
}

Json LocalTransport::answer(const std::string& signature, const std::string& body) const {
  const auto envelope = Json::try_parse(body);
  if (!envelope || !envelope->is_object()) return reply_error("Terminal request is not a JSON object");
  try {
    // The sender names itself in the body, and that name selects the record whose secret the
    // signature must match.
    const EndpointRecord peer = record((*envelope)["source"].text());
    if (!equal_in_constant_time(sign(peer.secret, body), signature)) return reply_error("Invalid terminal source");
    // The difference counts both ways: a stamp 31 seconds old and one 31 seconds ahead are both
    // refused.
    if (std::abs(unix_time() - (*envelope)["at"].as_double()) > clock_tolerance)
      return reply_error("Expired terminal request");
    // The user id comes from the sender's record, not from the envelope. A LinkError from the
    // handler becomes a refusal in the reply, just like one from record().
    return handler_(peer.ref, peer.user_id, (*envelope)["op"].text(), (*envelope)["payload"]);
  } catch (const LinkError& error) {
    return reply_error(error.what());
  }
}

void LocalTransport::start() {
  // Each instance's secret lies in a file of the account, which a model's process may read: only an instance
  // itself, or a process that no agent drives, may ask; not a browser or tool server of the program's, which run
  // what a model chooses.
  server_ = std::make_unique<net::HttpServer>(net::HttpServerOptions{
      .thread_name = "term-endpoint", .refuse = [](int socket) -> std::optional<net::ServerResponse> {
        const terminal::PeerStanding standing = terminal::peer_standing(socket);
        if (standing == terminal::PeerStanding::beyond || standing == terminal::PeerStanding::instance) {
          return std::nullopt;
        }
        return net::ServerResponse{.body = canonical_json(reply_error(
                                       standing == terminal::PeerStanding::driven
                                           ? "Terminal request from a process that an agent may drive"
                                           : "Terminal request from a browser or tool server of the program's"))};
      }});
  server_->fallback([this](net::Exchange& exchange) {
    const net::ServerRequest& request = exchange.request();
    const auto send = [&](const Json& reply) {
      try {
        exchange.respond({.body = canonical_json(reply)});
      } catch (const LinkError&) {  // NOLINT(bugprone-empty-catch): too large to answer; it closes without one
      }
    };
    // The bearer is this instance's own secret, which a caller takes from the record. It is
    // checked before the body is read, so an unauthorised request costs no body read.
    if (request.method != "POST" || request.path != "/term" ||
        !equal_in_constant_time(request.header("authorization"), "Bearer " + secret_)) {
      return send(reply_error("Unauthorized terminal request"));
    }
    const auto declared = parse_int(request.header("content-length"));
    if (!declared) return send(reply_error("Invalid terminal request size"));
    const auto body = exchange.read_body(max_bytes);
    if (!body) return send(reply_error("Invalid terminal request size"));
    send(answer(request.header("x-term-signature"), *body));
  });
  // The port is known once the server has started and the record must carry it, so publish() comes
  // second.
  port_ = server_->start();
  publish();
}

void LocalTransport::publish() {
  const std::lock_guard lock(publish_mutex_);
  // Once close() has taken the server, a late publish() ends here and cannot bring the removed
  // record back.
  if (!server_) return;
  struct stat info{};
  const bool found = ::lstat(directory_.c_str(), &info) == 0;
  if (found && S_ISLNK(info.st_mode)) throw LinkError("Unsafe terminal endpoint directory");
  make_dirs(directory_, 0700);
  // A chmod that changes nothing still dirties the directory's inode, which the next sync then writes out.
  if (!found || (info.st_mode & 07777) != 0700) ::chmod(directory_.c_str(), 0700);
  foundation::save_json_atomic(directory_ / (ref_.substr(6) + ".json"),
                               Json::object({{"ref", ref_},
                                             {"pid", static_cast<int64_t>(::getpid())},
                                             {"user_id", user_id_},
                                             {"port", port_},
                                             {"secret", secret_},
                                             {"updated", unix_time()}}),
                               // Ours alone, and republished every second: after a crash it would be stale all
                               // the same.
                               {.mode = 0600, .account_independent = true, .sync = false, .keep_damaged = false});
}

void LocalTransport::close() {
  std::unique_ptr<net::HttpServer> server;
  {
    const std::lock_guard lock(publish_mutex_);
    // The server is moved out under the lock but stopped after its release, so a publish() in the
    // meantime returns at once instead of waiting for the stop. A second close() finds no server
    // and returns.
    server = std::move(server_);
  }
  if (!server) return;
  server->stop(3s);
  const Path file = directory_ / (ref_.substr(6) + ".json");
  const auto text = read_text(file);
  const auto data = text ? Json::try_parse(*text) : std::nullopt;
  // The file is removed only while it still holds this object's secret; a record that another
  // publisher has since written under the same reference stays.
  if (data && (*data)["secret"] == secret_) best_effort("remove the link socket", [&] { remove_file(file); });
}

}  // namespace qorvane::fleet::link
