#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/turn.hpp"
#include "safety/credential_content.hpp"

/// The one request of a step.
namespace qorvane::engine {

/// Builds the live state and the outgoing thread, compacting when needed, and lets the observers add
/// to them. Ends the turn when they cannot be made to fit.
Stop prepare_request(Turn& turn, Step& step);

/// Turns an answer from the context into what the step does next.
Stop unless_ready(context::Readiness readiness);

/// Sends a turn's requests. It remembers the wire form of each message, so that a step pays only for what is new.
class Requester {
 public:
  /// Fills in the step's response and debug entry, showing the reply as it arrives.
  void ask(Turn& turn, Step& step);

 private:
  struct WireSettings {
    uint64_t registry_version = 0;
    bool unified_names = false;
    bool enforce = false;  ///< secrets are replaced
    bool capture = false;  ///< findings are logged
    uint64_t secrets = 0;  ///< the generation of the credential stores' secrets that masked them

    bool operator==(const WireSettings&) const = default;
  };

  gateway::ChatRequest build_request(Turn& turn, const Step& step);
  std::vector<gateway::SharedJson> wire_messages(const runtime::Thread& thread, const WireSettings& settings,
                                                 const safety::CredentialMask& credentials);
  /// The system prompt with credential material masked: a file that went into it (a workflow agent's prompt file,
  /// a project's instructions) may be a key or a link to one. It stays the same from step to step, so it is judged
  /// again only when its text or the secrets change.
  const std::string& wire_system_prompt(const std::string& text, const safety::CredentialMask& credentials);

  WireSettings settings_;
  std::map<uint64_t, gateway::SharedJson> sent_;  ///< by message id
  struct JudgedPrompt {
    std::string text;
    uint64_t secrets = 0;
    std::optional<std::string> masked;  ///< none: the text holds nothing to mask
  };
  std::optional<JudgedPrompt> prompt_;
};

}  // namespace qorvane::engine
