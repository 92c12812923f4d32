#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

/// Digests, encodings and random values.
namespace qorvane {

/// SHA-256 of a text given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  void update(std::string_view bytes);
  /// The 32 bytes of the digest; the object is spent.
  std::string finish();

 private:
  struct Digest;
  std::unique_ptr<Digest> digest_;
};

std::string sha256_hex(std::string_view bytes);
/// Whether SHA-256 uses the processor's SHA instructions, which it does where they exist; returns whether it now
/// does. For tests of the other path.
bool use_sha_instructions(bool use);
std::string sha1_hex(std::string_view bytes);

std::string to_hex(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
/// The URL-safe alphabet ("-" and "_" for "+" and "/"), without padding.
std::string base64url_encode(std::string_view bytes);
/// Strict: only the alphabet, and whole groups with their padding. `url_safe` takes "-" and "_" for "+" and "/"
/// and makes the padding optional. No value for anything else.
std::optional<std::string> base64_decode(std::string_view text, bool url_safe = false);

/// From the system's secure source.
std::string random_bytes(size_t count);
std::string random_hex(size_t digits);
/// A secret for a URL or a header: `bytes` from the secure source, in base64url.
std::string fresh_token(size_t bytes = 32);
/// A random UUID with its dashes.
std::string random_uuid();

}  // namespace qorvane
