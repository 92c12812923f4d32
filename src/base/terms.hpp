#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/text.hpp"

/// The words by which texts are matched without a model.
namespace qorvane {

using Terms = std::set<std::string>;

/// The runs of ideographs in a text, which is written without blanks between its words.
Strings ideograph_runs(std::string_view text);
/// Adds each pair of neighbouring characters.
void add_character_pairs(Terms& terms, std::string_view run);
size_t count_shared(const Terms& a, const Terms& b);

}  // namespace qorvane
