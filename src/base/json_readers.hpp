#pragma once

#include <optional>
#include <string_view>

#include "base/json.hpp"

/// The two readers behind `Json::parse`, apart, so that a test can hold one against the other.
namespace qorvane::json_readers {

/// The quick reader of well-formed JSON in valid UTF-8; none where it gives up.
std::optional<Json> strict(std::string_view text);
/// The general parser, with its mending of bad characters; none where it refuses the text.
std::optional<Json> general(std::string_view text);

}  // namespace qorvane::json_readers
