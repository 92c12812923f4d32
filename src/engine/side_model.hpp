#pragma once

#include <functional>
#include <string>

namespace qorvane::engine {

class Turn;

/// Puts one message to the auxiliary model, on the turn's account, and returns the reply; empty when
/// the call fails. The function owns what it needs, so a background thread may keep it past the turn.
std::function<std::string(const std::string& message)> side_model(const Turn& turn, std::string system_prompt,
                                                                  std::string task_kind);

}  // namespace qorvane::engine
