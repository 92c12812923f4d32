#pragma once

#include <optional>
#include <string_view>

namespace qorvane::tools {

struct AnchorMatch {
  std::string_view text;      ///< the stretch of the content that the anchor stands for
  std::string_view strategy;  ///< "exact", "line-trimmed", ...
};

/// Finds what an anchor means in LF-delimited content although its white space has drifted, by ever
/// looser comparisons. The match occurs exactly once, unless `allow_repeats`, and is never far longer
/// than the anchor. An empty anchor matches nothing.
std::optional<AnchorMatch> locate_anchor(std::string_view content, std::string_view anchor, bool allow_repeats = false);

}  // namespace qorvane::tools
