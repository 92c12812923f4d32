#pragma once

#include <string>
#include <string_view>

/// Help for anchors that a model copied imperfectly.
namespace qorvane::tools {

/// What `fs.read` puts between a line's number and its text.
inline constexpr std::string_view line_number_mark = "→";

/// Removes the line numbers of copied `fs.read` output: only when every line with content has one.
std::string strip_read_line_numbers(std::string_view text);

/// A sentence, beginning with a blank, that names the line most like the anchor's first; empty when none is close.
std::string edit_anchor_hint(std::string_view content, std::string_view anchor);

}  // namespace qorvane::tools
