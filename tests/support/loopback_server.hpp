#pragma once

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/locked.hpp"
#include "base/text.hpp"

namespace qorvane::test {

/// An HTTP server on 127.0.0.1 that answers one request at a time and keeps the requests.
class LoopbackServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  ///< names in lower case
    std::string body;

    Json json() const { return Json::parse(body); }
  };

  struct Reply {
    enum class End {
      complete,
      drop,   ///< the connection closes in the middle of the body
      stall,  ///< the body never ends
      mute,   ///< not even the headers come
    };
    int status = 200;
    std::string body;
    Strings headers;  ///< whole lines
    End end = End::complete;
  };

  using Handler = std::function<Reply(const Request&)>;

  explicit LoopbackServer(Handler handler);
  /// Gives these replies in turn, and the last one from then on.
  explicit LoopbackServer(std::vector<Reply> script);
  ~LoopbackServer();

  const std::string& url() const { return url_; }
  std::vector<Request> requests() const { return requests_.get(); }
  int connections() const { return connections_.get(); }

 private:
  void serve(int client);
  bool read_request(int client, Request& request) const;

  Locked<Handler> handler_;
  Fd listener_;
  std::string url_;
  Event stop_;
  Locked<std::vector<Request>> requests_;
  Locked<int> connections_;
  std::thread thread_;
};

}  // namespace qorvane::test
