#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "context/snapshot/store.hpp"
#include "gateway/chat.hpp"
#include "ui/browser/records.hpp"

/// The model that explains, translates or finds text in a captured context, and drafts prompt patches
/// that change nothing by themselves. It has no tools and treats what it reads as data.
namespace qorvane::labs::inspector {

/// How much of the view a location request sends, in characters.
inline constexpr size_t bundle_limit = 180'000;

bool is_modification(std::string_view request);
bool is_location(std::string_view request);

/// Every item's content once, under its title, until the next one would pass the limit.
std::string inspection_bundle(const std::vector<ui::UIItem>& items);
/// The user message of the inspector's call.
std::string inspection_message(std::string_view request, std::string_view material, bool modification);
/// The patch in a reply: code fences removed, then the whole or its outermost braces parsed. Null when there is none.
Json parse_proposal(std::string_view reply);

/// What a modification request hands to Prompt Lab, which drafts it on a branch of its own.
struct PatchProposal {
  std::string request;
  Json proposal;  ///< title, content, rationale, diagnosis
  context::SnapshotCall call;
};

struct Inspection {
  std::vector<ui::UIItem> items;  ///< of the view, for a location request
  context::SnapshotCall latest;   ///< visible
  Json session;                   ///< the sign-in
  std::string current_path;
  gateway::ChatFunction chat = gateway::call_backend_stream;
};
/// The browser's assistant: runs one request. Throws Error with the text for the status line.
ui::UIActionResult inspect(const Inspection& inspection, const ui::AssistantRequest& request);

}  // namespace qorvane::labs::inspector
