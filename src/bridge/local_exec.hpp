#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "net/http_server.hpp"

/// One shell command that a page runs on this machine, behind the command policy and the user's approval,
/// its output streamed as server-sent events of `{"t": ...}` frames.
namespace qorvane::bridge {

inline constexpr size_t max_exec_output = 262'144;
inline constexpr int max_concurrent_exec = 8;

/// The frames of one command on a response stream. Once a write fails, every later one is false.
class EventWriter {
 public:
  explicit EventWriter(std::unique_ptr<net::ResponseStream> stream) : stream_(std::move(stream)) {}
  bool event(const Json& frame);
  bool broken() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<net::ResponseStream> stream_;
  bool broken_ = false;
};

/// The workspace path that a page names, or nothing outside it.
using Containment = std::function<std::optional<Path>(const std::string&)>;

class LocalExec {
 public:
  LocalExec();
  ~LocalExec();
  /// Writes the frames of one run, ending with one "final" unless the page went away.
  void run(const Json& body, EventWriter& writer, const Containment& contain, const std::string& agent_id,
           bool auto_approve);
  /// False when no command of that id is in flight.
  bool respond_approval(const std::string& req_id, const std::string& decision);
  bool abort(const std::string& req_id);
  int running() const;
  /// Aborts every command in flight.
  void shutdown();

  struct Request;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Request>> requests_;
};

}  // namespace qorvane::bridge
