#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

/// Sequence comparison by longest matching blocks.
namespace qorvane {

/// `size` items from `a` in the old sequence equal those from `b` in the new one.
struct MatchingBlock {
  size_t a = 0;
  size_t b = 0;
  size_t size = 0;
};
std::vector<MatchingBlock> matching_blocks(const std::vector<std::string_view>& a,
                                           const std::vector<std::string_view>& b);

/// Twice the matching characters over all characters: 1 for equal texts, 0 for unrelated ones.
double similarity_ratio(std::string_view a, std::string_view b);

/// A unified diff with `---` and `+++` headers, every line ended by LF; empty when the texts are equal.
std::string unified_diff(std::string_view before, std::string_view after, std::string_view before_name,
                         std::string_view after_name, size_t context = 3);

}  // namespace qorvane
