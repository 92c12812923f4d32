#include "base/hash.hpp"

// The direct digest calls skip the loading of providers, which takes longer than a short run's hashing.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <unistd.h>

#include "base/error.hpp"

namespace qorvane {
namespace {

unsigned char* raw(std::string& bytes) { return reinterpret_cast<unsigned char*>(bytes.data()); }
const unsigned char* raw(std::string_view bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

template <class Context>
std::string hex_digest(std::string_view bytes, size_t length, int (*init)(Context*),
                       int (*update)(Context*, const void*, size_t), int (*finish)(unsigned char*, Context*)) {
  Context context;
  std::string digest(length, '\0');
  init(&context);
  update(&context, bytes.data(), bytes.size());
  finish(raw(digest), &context);
  return to_hex(digest);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  return hex_digest(bytes, SHA256_DIGEST_LENGTH, SHA256_Init, SHA256_Update, SHA256_Final);
}

std::string sha1_hex(std::string_view bytes) {
  return hex_digest(bytes, SHA_DIGEST_LENGTH, SHA1_Init, SHA1_Update, SHA1_Final);
}

std::string to_hex(std::string_view bytes) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : bytes) out += {digits[byte >> 4], digits[byte & 15]};
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  EVP_EncodeBlock(raw(out), raw(bytes), static_cast<int>(bytes.size()));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, bool url_safe) {
  constexpr std::string_view standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::string_view safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string_view alphabet = url_safe ? safe : standard;
  std::string body(text);
  size_t padding = 0;
  while (!body.empty() && body.back() == '=' && padding < 2) {
    body.pop_back();
    ++padding;
  }
  if (!url_safe && (body.size() + padding) % 4 != 0) return std::nullopt;
  if (url_safe && padding > 0 && (body.size() + padding) % 4 != 0) return std::nullopt;
  if (body.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (const char c : body) {
    const size_t value = alphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  if (held > 0 && (bits & ((1U << held) - 1)) != 0) return std::nullopt;  // stray bits: not canonical
  return out;
}

std::string random_bytes(size_t count) {
  std::string bytes(count, '\0');
  for (size_t filled = 0; filled < count;) {
    const ssize_t got = TEMP_FAILURE_RETRY(getrandom(bytes.data() + filled, count - filled, 0));
    if (got < 0) throw OsError(errno);
    filled += static_cast<size_t>(got);
  }
  return bytes;
}

std::string random_hex(size_t digits) { return to_hex(random_bytes((digits + 1) / 2)).substr(0, digits); }

std::string random_uuid() {
  std::string bytes = random_bytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
  std::string text = to_hex(bytes);
  for (const size_t dash : {8, 13, 18, 23}) text.insert(dash, "-");
  return text;
}

}  // namespace qorvane
