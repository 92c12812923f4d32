/*
 * Points the backend variable at a scripted loopback server and builds the server-sent events that
 * tests serve or feed to a reader.
 */
#pragma once

#include "base/env.hpp"
#include "foundation/paths.hpp"
#include "support/loopback_server.hpp"

namespace qorvane::gateway {

using test::LoopbackServer;
using Reply = LoopbackServer::Reply;

/// A loopback server stands in for the gateway.
struct GatewayTest : testing::Test {
  // Calling this again in one test replaces the server, and the variable then follows the new
  // address.
  void serve(std::vector<Reply> script) { use(server.emplace(std::move(script))); }
  void serve_with(LoopbackServer::Handler handler) { use(server.emplace(std::move(handler))); }
  static void use(const LoopbackServer& gateway) { env::set("QORVANE_BACKEND", gateway.url()); }

  std::optional<LoopbackServer> server;
};

// The blank line ends an event in the server-sent event format.
inline std::string event(const Json& data) { return "data: " + data.dump() + "\n\n"; }

inline std::string choice(const Json& first) { return event(Json::object({{"choices", Json::array({first})}})); }

inline std::string delta(std::string_view key, const Json& value) {
  return choice(Json::object({{"delta", Json::object({{std::string(key), value}})}}));
}

inline std::string text(std::string_view piece) { return delta("content", piece); }

}  // namespace qorvane::gateway
