/*
 * Computes SHA-256 and SHA-1 digests, converts bytes to hex and to and from base64, and draws
 * random values from the kernel. BlockDigest gathers input of any length into 64-byte blocks and
 * hands them to a compression function fixed at compile time; for SHA-256 that function picks the
 * portable or the processor's version through one process-wide flag. A digest takes its updates
 * first and then one finish, which returns raw bytes that the hex helpers turn into text. The
 * random helpers all shape the output of random_bytes, so its OsError reaches their callers.
 */
#include "base/hash.hpp"

#include <immintrin.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

#include "base/error.hpp"

namespace qorvane {
namespace {

// For both rotations n must lie in 1 to 31: at 0 the other shift would be by 32, which is
// undefined for a 32-bit value.
uint32_t rotate_left(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
uint32_t rotate_right(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t big_endian_word(const unsigned char* bytes) {
  // The casts come before the shifts because a byte promotes to a signed int, which a high byte
  // shifted by 24 would overflow. The bytes 01 02 03 04 give 0x01020304.
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

constexpr std::array<uint32_t, 64> sha256_rounds = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

void sha256_block_portable(std::array<uint32_t, 8>& state, const unsigned char* block) {
  std::array<uint32_t, 64> w;
  for (size_t i = 0; i < 16; ++i) w[i] = big_endian_word(block + 4 * i);
  for (size_t i = 16; i < 64; ++i) {
    const uint32_t s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // These are copies, so `state` keeps its value from before the block until the sums at the end
  // add the two.
  auto [a, b, c, d, e, f, g, h] = state;
  for (size_t i = 0; i < 64; ++i) {
    const uint32_t t1 = h + (rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25)) + ((e & f) ^ (~e & g)) +
                        sha256_rounds[i] + w[i];
    const uint32_t t2 =
        (rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  const std::array<uint32_t, 8> added{a, b, c, d, e, f, g, h};
  for (size_t i = 0; i < 8; ++i) state[i] += added[i];
}

/// The same with the processor's SHA instructions, four rounds at a time; the state is held as ABEF and CDGH.
__attribute__((target("sha,sse4.1"))) void sha256_block_instructions(std::array<uint32_t, 8>& state,
                                                                     const unsigned char* block) {
  // Reverses the bytes within each 32-bit lane: the block's words are big-endian, while the
  // processor loads them as little-endian.
  const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
  // The SHA instructions want the eight words paired as ABEF and CDGH, not in the order of the
  // array, so both halves are shuffled here and put back after the last round.
  __m128i abef = _mm_alignr_epi8(dcba, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, dcba, 0xF0);
  const __m128i abef_before = abef;
  const __m128i cdgh_before = cdgh;
  std::array<__m128i, 4> w;
  for (size_t group = 0; group < 16; ++group) {
    // `w` is a ring of the latest sixteen message words, four to a vector. From group 4 on,
    // `current` is the vector that the group before completed as its `next`.
    __m128i& current = w[group % 4];
    __m128i& next = w[(group + 1) % 4];
    __m128i& previous = w[(group + 3) % 4];
    if (group < 4)
      current = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * group)), byte_order);
    __m128i message =
        _mm_add_epi32(current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&sha256_rounds[4 * group])));
    // Each call does two rounds with the two low lanes of `message` and returns the new ABEF,
    // while the old ABEF serves as the new CDGH. So the two variables swap roles here, and the
    // second call below swaps them back.
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
    // Finishes the four words of the next group, which had their first step two groups earlier.
    // Group 3 makes words 16 to 19 and group 14 makes the last, 60 to 63.
    if (group >= 3 && group <= 14) {
      next = _mm_add_epi32(next, _mm_alignr_epi8(current, previous, 4));
      next = _mm_sha256msg2_epu32(next, current);
    }
    // Moves the two upper lanes down, where the second pair of rounds reads them.
    message = _mm_shuffle_epi32(message, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
    // Has to follow the use of `previous` above, which needs the words as they were before this
    // step overwrites them.
    if (group >= 1 && group <= 12) previous = _mm_sha256msg1_epu32(previous, current);
  }
  abef = _mm_add_epi32(abef, abef_before);
  cdgh = _mm_add_epi32(cdgh, cdgh_before);
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

// Both versions keep the state in the same layout between blocks, so a change of this flag in the
// middle of a digest does not alter the result. It guards no other data, which is why a relaxed
// load is enough.
std::atomic<bool> sha_instructions = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");

void sha256_block(std::array<uint32_t, 8>& state, const unsigned char* block) {
  if (sha_instructions.load(std::memory_order_relaxed)) {
    sha256_block_instructions(state, block);
  } else {
    sha256_block_portable(state, block);
  }
}

void sha1_block(std::array<uint32_t, 5>& state, const unsigned char* block) {
  std::array<uint32_t, 80> w;
  for (size_t i = 0; i < 16; ++i) w[i] = big_endian_word(block + 4 * i);
  for (size_t i = 16; i < 80; ++i) w[i] = rotate_left(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  auto [a, b, c, d, e] = state;
  for (size_t i = 0; i < 80; ++i) {
    uint32_t mix = 0;
    uint32_t round = 0;
    if (i < 20) {
      mix = (b & c) | (~b & d);
      round = 0x5a827999;
    } else if (i < 40) {
      mix = b ^ c ^ d;
      round = 0x6ed9eba1;
    } else if (i < 60) {
      mix = (b & c) | (b & d) | (c & d);
      round = 0x8f1bbcdc;
    } else {
      mix = b ^ c ^ d;
      round = 0xca62c1d6;
    }
    const uint32_t next = rotate_left(a, 5) + mix + e + round + w[i];
    e = d;
    d = c;
    c = rotate_left(b, 30);
    b = a;
    a = next;
  }
  const std::array<uint32_t, 5> added{a, b, c, d, e};
  for (size_t i = 0; i < 5; ++i) state[i] += added[i];
}

/// Cuts a stream into 64-byte blocks for `compress`, and pads the last one with the bit length.
template <size_t Words, void (*Compress)(std::array<uint32_t, Words>&, const unsigned char*)>
class BlockDigest {
 public:
  explicit BlockDigest(const std::array<uint32_t, Words>& initial) : state_(initial) {}

  // Between calls `held_` stays below 64, and `block_` holds that many bytes not yet compressed.
  // After 100 bytes, 36 are held; 50 more fill the block with 28, and 22 are held.
  void update(std::string_view bytes) {
    auto data = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t left = bytes.size();
    length_ += left;
    if (held_ > 0) {
      const size_t taken = std::min(left, block_.size() - held_);
      std::memcpy(block_.data() + held_, data, taken);
      held_ += taken;
      data += taken;
      left -= taken;
      // The input ran out before the block was full. Going on would reset `held_` to 0 and lose
      // the bytes gathered so far.
      if (held_ < block_.size()) return;
      Compress(state_, block_.data());
      held_ = 0;
    }
    // Whole blocks are compressed straight from the caller's memory, without a copy through
    // `block_`.
    for (; left >= block_.size(); data += block_.size(), left -= block_.size()) Compress(state_, data);
    std::memcpy(block_.data(), data, left);
    held_ = left;
  }

  std::string finish() {
    const uint64_t bits = length_ * 8;
    // There is always room for this byte, since `held_` is below 64 here.
    block_[held_++] = 0x80;
    // The last 8 bytes of the final block are for the length. A message of 55 bytes holds 56 with
    // the marker and still fits; one of 56 holds 57 and needs a further block.
    if (held_ > 56) {
      std::memset(block_.data() + held_, 0, block_.size() - held_);
      Compress(state_, block_.data());
      held_ = 0;
    }
    std::memset(block_.data() + held_, 0, 56 - held_);
    // The length is written with its highest byte first, as are the digest's words below.
    for (size_t i = 0; i < 8; ++i) block_[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    Compress(state_, block_.data());
    std::string digest;
    for (const uint32_t word : state_) {
      for (const int shift : {24, 16, 8, 0}) digest += static_cast<char>(word >> shift);
    }
    return digest;
  }

 private:
  std::array<uint32_t, Words> state_;
  std::array<unsigned char, 64> block_{};
  size_t held_ = 0;
  uint64_t length_ = 0;
};

using Sha1 = BlockDigest<5, sha1_block>;
constexpr std::array<uint32_t, 5> sha1_initial = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
using Sha256Blocks = BlockDigest<8, sha256_block>;
constexpr std::array<uint32_t, 8> sha256_initial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace

// Completes the type that the header only declares, which keeps the template and the intrinsics
// out of the header.
struct Sha256::Digest : Sha256Blocks {
  Digest() : Sha256Blocks(sha256_initial) {}
};

bool use_sha_instructions(bool use) {
  const bool available = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
  // Applies to every thread. A request for the instructions on a processor without them leaves the
  // portable version in use, and the result says so.
  sha_instructions = use && available;
  return sha_instructions;
}

Sha256::Sha256() : digest_(std::make_unique<Digest>()) {}
// Defined here because the unique_ptr can destroy a Digest only where that type is complete.
Sha256::~Sha256() = default;
void Sha256::update(std::string_view bytes) { digest_->update(bytes); }
std::string Sha256::finish() { return digest_->finish(); }

std::string sha256_hex(std::string_view bytes) {
  Sha256Blocks digest(sha256_initial);
  digest.update(bytes);
  return to_hex(digest.finish());
}

std::string sha1_hex(std::string_view bytes) {
  Sha1 digest(sha1_initial);
  digest.update(bytes);
  return to_hex(digest.finish());
}

std::string to_hex(std::string_view bytes) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  // The byte has to be unsigned: a negative char would give a negative index. 0xAF becomes "af".
  for (const unsigned char byte : bytes) out += {digits[byte >> 4], digits[byte & 15]};
  return out;
}

std::string base64_encode(std::string_view bytes) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t at = 0; at < bytes.size(); at += 3) {
    const size_t count = std::min<size_t>(3, bytes.size() - at);
    uint32_t group = 0;
    // Missing bytes at the end count as zero, so the group always has 24 bits.
    for (size_t i = 0; i < 3; ++i) group = group << 8 | (i < count ? static_cast<unsigned char>(bytes[at + i]) : 0u);
    // `count` bytes need `count` + 1 letters, and the rest is padding. The single byte 0x4D gives
    // the group 0x4D0000, the indices 19 and 16, and so "TQ==".
    for (size_t i = 0; i < 4; ++i) out += i <= count ? alphabet[group >> (18 - 6 * i) & 63] : '=';
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::optional<std::string> base64_decode(std::string_view text, bool url_safe) {
  constexpr std::string_view standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::string_view safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string_view alphabet = url_safe ? safe : standard;
  std::string body(text);
  size_t padding = 0;
  // Takes off two signs at most; a third stays in the body and fails the alphabet lookup.
  while (!body.empty() && body.back() == '=' && padding < 2) {
    body.pop_back();
    ++padding;
  }
  if (!url_safe && (body.size() + padding) % 4 != 0) return std::nullopt;
  if (url_safe && padding > 0 && (body.size() + padding) % 4 != 0) return std::nullopt;
  // A lone last letter carries 6 bits, too few for a byte. Only unpadded URL-safe text can still
  // have one here.
  if (body.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (const char c : body) {
    const size_t value = alphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    // Older bits run off the top, which does no harm, as only the lowest `held` bits are still to
    // be written.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  // "TQ==" leaves four zero bits and decodes, while "TR==" leaves 0001 and is refused; otherwise
  // both would give the same byte.
  if (held > 0 && (bits & ((1U << held) - 1)) != 0) return std::nullopt;  // stray bits: not canonical
  return out;
}

std::string random_bytes(size_t count) {
  std::string bytes(count, '\0');
  // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped; a call
  // that a signal interrupts is repeated.
  for (size_t filled = 0; filled < count;) {
    const ssize_t got = TEMP_FAILURE_RETRY(getrandom(bytes.data() + filled, count - filled, 0));
    if (got < 0) throw OsError(errno);
    filled += static_cast<size_t>(got);
  }
  return bytes;
}

// An odd count rounds up to whole bytes and drops the last digit: 5 digits take 3 bytes.
std::string random_hex(size_t digits) { return to_hex(random_bytes((digits + 1) / 2)).substr(0, digits); }

std::string random_uuid() {
  std::string bytes = random_bytes(16);
  // Sets the version to 4, and the next line sets the variant bits to 10; the other 122 bits stay
  // random.
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
  std::string text = to_hex(bytes);
  // The positions count the dashes already inserted, so they have to go in ascending order.
  for (const size_t dash : {8, 13, 18, 23}) text.insert(dash, "-");
  return text;
}

// 32 bytes give 43 characters, as the one padding sign is dropped.
std::string fresh_token(size_t bytes) { return base64url_encode(random_bytes(bytes)); }

}  // namespace qorvane
