#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

/// Prompt packs: one template patch in a portable markdown file, to hand to another user.
namespace qorvane::labs::prompt_opt {

/// On success the message is the written path. Without `output`, the pack goes to the prompts directory.
Outcome export_pack(std::string_view candidate_id, const Path& output = {});

struct Installed {
  Outcome outcome;
  std::string candidate_id;  ///< empty on failure
};
/// From a local file or an http(s) address; the pack becomes a draft candidate, never applied.
Installed install_pack(const std::string& source);

/// Exports the pack, then posts it to the gateway's shared prompts. The exported file stays either way.
Outcome publish_pack(std::string_view candidate_id, const Json& session);

}  // namespace qorvane::labs::prompt_opt
