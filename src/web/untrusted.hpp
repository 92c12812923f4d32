#pragma once

#include <string>
#include <string_view>

namespace qorvane::web {

/// Wraps text from the web so that the model reads it as data. The marks stand around the text
/// even when it was cut, so a page can never end the notice early by what it says.
std::string untrusted_content(std::string_view source, std::string_view text);

}  // namespace qorvane::web
