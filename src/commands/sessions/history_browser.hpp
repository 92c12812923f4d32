#pragma once

#include <string>
#include <vector>

#include "base/json.hpp"
#include "ui/browser/records.hpp"

/// A chat history as the browser shows it: one row for each thing the user said, with what came of it.
namespace qorvane::commands {

/// What a message shows, whatever shape its content has.
std::string visible_text(const Json& message);

/// Newest first. The rows view `chat`, which must outlive them.
std::vector<ui::UIItem> conversation_rows(const Json::Array& chat);
ui::UIDetail conversation_detail(const ui::UIItem& row);

void browse_history(const Json::Array& chat);

}  // namespace qorvane::commands
