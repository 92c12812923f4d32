#pragma once

#include "app/options.hpp"
#include "bridge/registry.hpp"
#include "engine/seams.hpp"

namespace qorvane::app {

/// In a nested instance of an application, before its primary agent is registered: keeps that agent's
/// state file under the launch's conversation id, apart from the operator's. True for a persistent
/// application, which so resumes its own conversation at every launch.
bool keep_hosted_conversation(const Options& options);

/// In a nested instance started with `--app` and `--app-state`: serves the application through the web
/// bridge, starts its command, and reports the outcome in the runtime file for the launching terminal.
void bootstrap_hosted_app(const Options& options, const std::shared_ptr<bridge::AgentRegistry>& registry,
                          const Json& sign_in);

/// Puts the hosted application's block into every step's system prompt; null when no application is hosted.
std::unique_ptr<engine::TurnObserver> watch_hosted_app_prompt(engine::Turn& turn);

}  // namespace qorvane::app
