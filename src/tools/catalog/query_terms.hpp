#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/terms.hpp"

/// How routing reads a text.
namespace qorvane::tools {

/// Case-folded, and followed by the English concepts of the Chinese phrases in it.
std::string normalize_query(std::string_view text);

/// Whether a normalised query holds the trigger: a phrase anywhere, a single word only as a whole word.
bool has_trigger(std::string_view query, std::string_view trigger);

/// The words of the normalised text, and its pairs of neighbouring ideographs.
Terms lexical_terms(std::string_view text);
/// Of those, the ones that ideographs make, in a text already normalised.
Terms ideograph_terms(std::string_view normalized);

}  // namespace qorvane::tools
