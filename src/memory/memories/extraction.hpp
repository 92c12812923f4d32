#pragma once

#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "memory/memories/ask_model.hpp"
#include "memory/memories/store.hpp"

/// Forms memories from a finished piece of conversation.
namespace qorvane::memory {

/// The usable items of the model's reply. Cited paths are taken against `cwd`; private ones are dropped.
std::vector<MemoryDraft> parse_proposals(std::string_view reply, const Path& cwd);

/// Asks for a few durable facts and stores them. One that is close in meaning to a stored memory is
/// merged into it; without embeddings, only names are compared. Returns the names written and never throws.
Strings extract_and_store(std::string_view conversation, const AskModel& ask, const Json& session,
                          const Path& cwd = {});

}  // namespace qorvane::memory
