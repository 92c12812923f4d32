#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/browser/records.hpp"

/// Builders of the usual details.
namespace qorvane::ui {

enum class TextKind { text, diff, markdown, json };

UIDetail text_detail(std::string title, std::string_view content, std::string subtitle = "",
                     TextKind kind = TextKind::text);
/// `sections` are headings with their content.
UIDetail multisection_detail(std::string title, const std::vector<std::pair<std::string, std::string>>& sections,
                             std::string subtitle = "");

}  // namespace qorvane::ui
