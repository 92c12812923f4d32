/*
 * Base64 keeps control bytes in the text from ending the sequence early.
 */
#include "tui/clipboard.hpp"

#include "base/hash.hpp"

namespace qorvane::tui {

std::string clipboard_sequence(std::string_view text) { return "\x1b]52;c;" + base64_encode(text) + "\a"; }

}  // namespace qorvane::tui
