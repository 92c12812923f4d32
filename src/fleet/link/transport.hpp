#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

/// How instances of one user on one machine find each other and send an operation: each publishes an
/// endpoint record (owner-only) in a shared private directory and serves `POST /term` on loopback. A
/// request must present the target's secret as its bearer and be signed with the sender's own secret.
namespace qorvane::net {
class HttpServer;
}

namespace qorvane::fleet::link {

/// Every refusal of terminal linking; its text is shown to the user as it stands.
QORVANE_ERROR(LinkError, ValueError);
/// The other end answered, and refused: unlike a silence, nothing was done there.
QORVANE_ERROR(LinkRefused, LinkError);

inline constexpr size_t max_bytes = 524'288;
inline constexpr double record_freshness = 15;
inline constexpr double clock_tolerance = 30;

/// The operations that the endpoint carries.
bool is_operation(std::string_view op);
/// Keys sorted, no blanks, ASCII only. Throws LinkError above `max_bytes`.
std::string canonical_json(const Json& value);
/// The reference, or a LinkError with the message that names the right form.
std::string valid_ref(const std::string& value);
/// 64 lowercase hex digits of HMAC-SHA256.
std::string sign(std::string_view key, std::string_view body);
bool equal_in_constant_time(std::string_view a, std::string_view b);

struct EndpointRecord {
  std::string ref;
  int64_t pid = 0;
  std::string user_id;
  int port = 0;
  std::string secret;
  double updated = 0;
};

/// What the endpoint calls for every request it accepts: (source reference, source user id, op, payload).
using RequestHandler = std::function<Json(const std::string& source, const std::string& user_id, const std::string& op,
                                          const Json& payload)>;

class LocalTransport {
 public:
  LocalTransport(Path root_home, const std::string& instance_id, std::string user_id, RequestHandler handler);
  ~LocalTransport();

  const std::string& ref() const { return ref_; }
  const std::string& user_id() const { return user_id_; }
  Path directory() const { return directory_; }

  /// The valid record of a local reference. Throws LinkError.
  EndpointRecord record(const std::string& reference) const;
  /// The process that last published the record of a local reference, however old the record is; none when
  /// there is no such record this account owns.
  std::optional<int64_t> publisher(const std::string& reference) const;
  /// Other processes' records, without port and secret.
  std::vector<EndpointRecord> peers(bool all_accounts = false) const;
  /// The reference this process presents to `target`.
  std::string source(const std::string& target) const;
  /// The `result` of a successful reply. Throws LinkRefused for a refusal, LinkError when there is no answer.
  Json call(const std::string& target, const std::string& op, const Json& payload) const;
  void start();
  void publish();
  void close();

 private:
  /// The reply to an authorised request: the source's signature and the envelope's freshness come first.
  Json answer(const std::string& signature, const std::string& body) const;

  const Path directory_;
  const std::string ref_;
  const std::string user_id_;
  const std::string secret_;
  RequestHandler handler_;
  std::unique_ptr<net::HttpServer> server_;
  mutable std::mutex publish_mutex_;
  int port_ = 0;
};

}  // namespace qorvane::fleet::link
