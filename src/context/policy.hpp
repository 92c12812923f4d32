#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace qorvane::context {

/// The fixed choices of compaction. Its sizes come from the budget tree instead.
struct Policy {
  bool automatic = true;
  /// The user turns that the protected tail may span.
  int64_t tail_turns = 2;
  std::string summary_review_model = "priority";
  /// Registry names of the tools whose outputs are never cut.
  Strings prune_protected_tools;
  /// The share of a cut output that is taken from its end.
  double tool_output_tail_ratio = 0.35;

  bool is_protected_tool(const std::string& name) const { return has_item(prune_protected_tools, name); }
};

/// `data/context_policy/policy.json`, read once. What it lacks keeps the defaults above.
const Policy& context_policy();

/// The head and tail of a text longer than `cap` characters, around a line that counts the rest.
/// A text that was cut before is cut again only for a smaller cap, and the count stays true.
std::string truncate_tool_output(std::string_view text, int64_t cap);
/// Whether the text carries the line of such a cut.
bool is_pruned(std::string_view text);

}  // namespace qorvane::context
