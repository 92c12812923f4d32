#pragma once

#include <memory>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"

/// Ranks the skill catalogue against a task. Both calls answer the names of at most `k` skills (one
/// for 0) that have something to do with it, best first.
namespace qorvane::memory {
struct SkillCatalogue;
}

namespace qorvane::memory::skill_router {

/// By shared words; never uses the network.
Strings rank_local(std::string_view task, size_t k = 3);
Strings rank_local(std::string_view task, size_t k, std::shared_ptr<const SkillCatalogue> catalogue);
/// Reads the skills' words, by which `rank_local` ranks them, for that catalogue. For a thread of its own at the
/// start.
void read_words_ahead(const std::shared_ptr<const SkillCatalogue>& catalogue);
/// By the gateway, once for each task and catalogue; by shared words when it cannot be reached.
Strings rank(std::string_view task, const Json& session, size_t k = 3);
Strings rank(std::string_view task, const Json& session, size_t k, std::shared_ptr<const SkillCatalogue> catalogue);

}  // namespace qorvane::memory::skill_router
