#pragma once

#include <string>
#include <string_view>

namespace qorvane::web {

/// Wraps text from the web so that the model reads it as data. The marks stand around the text
/// even when it was cut, so a page can never end the notice early by what it says.
std::string untrusted_content(std::string_view source, std::string_view text);

/// An address that a page chose, for text outside the marks: every byte but the letters, digits and the
/// punctuation of addresses is percent-encoded, so that it can only read as an address, never as a mark or a
/// line of its own.
std::string shown_url(std::string_view url);

}  // namespace qorvane::web
