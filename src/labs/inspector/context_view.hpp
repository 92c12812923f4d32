#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "context/snapshot/store.hpp"
#include "ui/browser/records.hpp"

/// What `/prop` shows of a captured request: the items of the context and budget browsers and their
/// details. Everything here is pure; the command and the model call are elsewhere.
namespace qorvane::labs::inspector {

/// Where the text that the gateway adds to a system prompt begins.
inline constexpr std::string_view gateway_additions_marker = "\n\nLanguage: answer in the user's language";

/// The text before the marker; a value that is not text is returned as it is.
Json without_gateway_additions(const Json& text);
/// The receipt without the texts the gateway wrote; its hashes and other facts stay.
Json visible_receipt(const Json& receipt);
/// A copy of a call with every gateway-written text taken out.
context::SnapshotCall visible_call(const context::SnapshotCall& call);

/// An item's payload.
struct Payload {
  std::string title;
  std::string subtitle;
  std::string content;
  std::string kind;  ///< system, system-section, message, tool, metadata or document
};
const Payload* payload_of(const ui::UIItem& item);

/// The groups of a captured conversation, its last call first; `system_only` keeps the first two.
std::vector<ui::UIItem> context_items(const std::vector<context::SnapshotCall>& calls, bool system_only);
ui::UIDetail item_detail(const ui::UIItem& item);
/// The text that the context inspector works on.
std::string selected_context(const ui::UIItem* item, const ui::UIDetail* detail);

/// One item per budget row, in section order, without the gateway's own.
std::vector<ui::UIItem> budget_items(const Json& rows);
std::string budget_browser_title(const std::vector<ui::UIItem>& items, int64_t newest_index);

/// Shown by `/prop sys` before any call was captured: the project's prompt template as it stands.
context::SnapshotCall template_preview_call(const Path& template_file);

}  // namespace qorvane::labs::inspector
