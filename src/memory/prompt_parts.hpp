#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"

/// What a request carries of notes, memories and skills. With `dynamic_context` on, a slot is a fixed
/// pointer and nothing here uses the network. `session` is the sign-in record.
namespace qorvane::memory {

struct PromptPart {
  std::string slot;       ///< for the system prompt, so it does not depend on the task
  std::string highlight;  ///< for the live state; empty when nothing fits, or the ranking failed
};

PromptPart legacy_memory_parts(std::string_view task);
PromptPart persistent_memory_parts(std::string_view task, const Json& session);
PromptPart skill_catalog_parts(std::string_view task, const Json& session);

/// Every available skill, one a line; empty when the catalogue is.
std::string describe_skills_for_prompt();

}  // namespace qorvane::memory
