#pragma once

#include <map>
#include <string>
#include <string_view>

/// Checks of what is downloaded: digests, the release checksum list and Ed25519 signatures.
namespace qorvane::extensions {

/// `SHA256SUMS.txt`: asset name to lower-case digest. Strict: the first bad line refuses the whole list.
/// Throws ValueError.
std::map<std::string, std::string> parse_checksums(std::string_view text);

/// Throws Error "<label> checksum verification failed." unless `expected` is the data's digest.
void verify_sha256(std::string_view data, std::string_view expected, std::string_view label);

/// Whether `signature` (64 bytes) is a valid Ed25519 signature of `message` under the raw 32-byte key.
/// Encodings whose y is not below 2^255 - 19 are refused, whatever the library would say.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

/// A key given as the raw 32 bytes or as its 44-byte DER form; empty for anything else.
std::string raw_ed25519_key(std::string_view key);

/// Checks a standard base64 signature over the raw 32-byte SHA-256 digest of `data`. Throws Error
/// "<label> signature verification failed." for any fault.
void verify_ed25519(std::string_view data, std::string_view signature_b64, std::string_view public_key,
                    std::string_view label);

}  // namespace qorvane::extensions
