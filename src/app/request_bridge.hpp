#pragma once

#include <memory>

#include "app/remote_bridge.hpp"
#include "bridge/registry.hpp"

namespace qorvane::app {

/// The remote link of an interactive process: its one request registry, which holds the local
/// identity and answers the requests that a hosted application's bridge hands it.
class RequestBridge final : public RemoteBridge {
 public:
  RequestBridge();
  void start(const Options& options, const std::string& agent_name, const commands::ReplContext& repl) override;
  std::string agent_id() override { return registry_->agent_id(); }
  void push_events(const Json::Array& events) override { registry_->push_events(events, {}); }
  void renew(const Json& sign_in) override;
  void unregister() override { registry_->unregister(); }

  const std::shared_ptr<bridge::AgentRegistry>& registry() const { return registry_; }

 private:
  std::shared_ptr<bridge::AgentRegistry> registry_;
};

/// Puts a request bridge in place of the default link. Called once, before the session opens.
std::shared_ptr<RequestBridge> install_request_bridge();

}  // namespace qorvane::app
