#pragma once

#include <optional>
#include <string>
#include <string_view>

/// Digests, encodings and random values.
namespace qorvane {

std::string sha256_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);

std::string to_hex(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
/// Strict: only the alphabet, and whole groups with their padding. `url_safe` takes "-" and "_" for "+" and "/"
/// and makes the padding optional. No value for anything else.
std::optional<std::string> base64_decode(std::string_view text, bool url_safe = false);

/// From the system's secure source.
std::string random_bytes(size_t count);
std::string random_hex(size_t digits);
/// A random UUID with its dashes.
std::string random_uuid();

}  // namespace qorvane
