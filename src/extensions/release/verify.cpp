/*
 * Checks downloaded bytes against SHA-256 digests and Ed25519 signatures. The checksum list is
 * parsed into a map from name to digest, and a digest is then compared with one computed from the
 * data. For a signature, the key is first reduced to its raw 32 bytes, and what is verified is the
 * data's raw digest, not the data itself. The `verify_` functions throw on failure, whereas
 * `ed25519_verify` returns false.
 */
#include "extensions/release/verify.hpp"

#include <openssl/evp.h>

#include <memory>

#include "base/error.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane::extensions {
namespace {

bool is_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

/// Whether the little-endian y of a point encoding, its sign bit cleared, is at least p = 2^255 - 19.
bool is_non_canonical(std::string_view encoding) {
  // Needs at least 32 bytes, which `ed25519_verify` ensures by checking sizes first. In this byte
  // order p is ed, thirty times ff, then 7f, so once the upper bytes are all at their maximum the
  // lowest byte decides.
  const auto byte = [&](size_t index) { return static_cast<unsigned char>(encoding[index]); };
  if ((byte(31) & 0x7f) != 0x7f) return false;
  for (size_t index = 1; index < 31; ++index) {
    if (byte(index) != 0xff) return false;
  }
  return byte(0) >= 0xed;
}

/// The digest of the raw bytes, not its hex form.
std::string sha256_raw(std::string_view data) {
  std::string digest(32, '\0');
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace

std::map<std::string, std::string> parse_checksums(std::string_view text) {
  if (!is_valid_utf8(text)) throw ValueError("SHA256SUMS.txt is not valid UTF-8");
  std::map<std::string, std::string> sums;
  for (const std::string& raw : split_lines(text)) {
    const std::string line = trim(raw);
    if (line.empty()) continue;
    const Strings parts = split_words(line, 1);
    if (parts.size() < 2) throw ValueError("SHA256SUMS.txt contains a malformed line");
    // Strips the "*" with which sha256sum marks binary mode, along with extra spaces.
    const std::string name = trim_left(parts[1], "* ");
    const std::string digest = to_lower(parts[0]);
    if (!is_digest(digest) || name.empty()) throw ValueError("SHA256SUMS.txt contains an invalid entry");
    // If a name is listed twice, the later digest replaces the earlier one.
    sums[name] = digest;
  }
  return sums;
}

void verify_sha256(std::string_view data, std::string_view expected, std::string_view label) {
  const std::string wanted = to_lower(expected);
  if (wanted.size() != 64 || wanted != sha256_hex(data)) {
    throw Error(fmt::format("{} checksum verification failed.", label));
  }
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  // The first half of a signature is a point, encoded like the key; the second half is a scalar,
  // so this test does not apply to it.
  if (is_non_canonical(public_key) || is_non_canonical(signature.substr(0, 32))) return false;
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing, and OpenSSL requires a null one here.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // The call can also return 0 or a negative value on failure, so only 1 counts as valid.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string raw_ed25519_key(std::string_view key) {
  // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte header, then the key.
  static constexpr std::string_view der_header("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  if (key.size() == 32) return std::string(key);
  // 44 is the 12-byte header plus the 32-byte key.
  if (key.size() == 44 && key.starts_with(der_header)) return std::string(key.substr(12));
  return "";
}

void verify_ed25519(std::string_view data, std::string_view signature_b64, std::string_view public_key,
                    std::string_view label) {
  const auto signature = base64_decode(signature_b64);
  const std::string key = raw_ed25519_key(public_key);
  // The order matters: the signature is dereferenced only once it is known to have decoded.
  if (!signature || key.empty() || !ed25519_verify(key, sha256_raw(data), *signature)) {
    throw Error(fmt::format("{} signature verification failed.", label));
  }
}

}  // namespace qorvane::extensions
