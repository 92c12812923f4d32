#pragma once

#include <memory>
#include <string>

#include "app/options.hpp"
#include "commands/repl_context.hpp"
#include "runtime/loop_events.hpp"

namespace qorvane::app {

/// The link to a remote front end that watches and drives this REPL. The default is never connected.
class RemoteBridge {
 public:
  virtual ~RemoteBridge() = default;
  /// Connects when the options ask for it.
  virtual void start(const Options& /*options*/, const std::string& /*agent_name*/,
                     const commands::ReplContext& /*repl*/) {}
  /// The id under which the remote side knows this instance; empty while it is not connected.
  virtual std::string agent_id() { return {}; }
  /// Passes on event records, if it is connected.
  virtual void push_events(const Json::Array& /*events*/) {}
  /// Registers again under a fresh sign-in of the same user, if it is connected.
  virtual void renew(const Json& /*sign_in*/) {}
  virtual void unregister() {}
};

/// Replaced at start-up only.
inline std::shared_ptr<RemoteBridge>& remote_bridge() {
  static auto bridge = std::make_shared<RemoteBridge>();
  return bridge;
}

inline void push_to_remote(const runtime::LoopEvents& events) {
  Json::Array records;
  for (const auto& event : events) records.push_back(event.to_json());
  remote_bridge()->push_events(records);
}

}  // namespace qorvane::app
