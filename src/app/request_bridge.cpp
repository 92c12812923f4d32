/*
 * Ties the process to remote requests through one registry, which exists from construction but
 * takes an identity and starts polling only when the options ask for it.
 */
#include "app/request_bridge.hpp"

#include "app/host.hpp"

namespace qorvane::app {

RequestBridge::RequestBridge() : registry_(bridge::AgentRegistry::create(get_loop_deps())) {}

void RequestBridge::start(const Options& options, const std::string& agent_name, const commands::ReplContext& repl) {
  if (!options.connect && !options.monitor_only) return;
  registry_->register_identity(repl.sign_in, agent_name);
  registry_->start_message_poll([state = repl.state] { return state; },
                                [history = repl.chat_history] { return history; });
}

void RequestBridge::renew(const Json& sign_in) {
  // An empty id means that nothing is registered, so a new sign-in alone never connects this
  // instance.
  if (registry_->agent_id().empty()) return;
  registry_->register_identity(sign_in, registry_->agent_name());
}

std::shared_ptr<RequestBridge> install_request_bridge() {
  auto bridge = std::make_shared<RequestBridge>();
  remote_bridge() = bridge;
  return bridge;
}

}  // namespace qorvane::app
