#pragma once

#include <string>
#include <string_view>

#include "base/clock.hpp"

/// Credential content masked in output that goes out as it comes: a command's, a terminal's.
namespace qorvane::safety {

/// How long a stream's reader lets held output wait for more before it lets it go: a prompt or a progress line
/// shows within this, and a program that prints a secret in one write is seen whole.
inline constexpr Seconds held_output_wait = 25ms;

/// Masks a stream as `CredentialMask` masks a whole text. A secret may lie across two pieces, so what could be the
/// start of one is held until what follows shows where it ends: the line not yet ended, the lines before it that
/// could go on as an encoding (only base64 characters, or only hex digits and spaces), and a private key's block
/// until its end line. Each piece that goes out is masked with a fresh look at the stores, so a secret that the
/// program writing the stream made is masked too. What `flush` lets go of a line that has not ended is kept, so
/// that a secret whose first part went out then goes out masked from where it began; a key block let go before its
/// end masks what follows until that end comes. What a flush lets go that ends with the beginning of a secret value
/// goes out masked: a silence in the middle of a secret lets none of it go.
class StreamMask {
 public:
  /// Takes the next piece; gives what can go now.
  std::string feed(std::string_view piece);
  /// Everything held, masked: at the end of the stream, or after a silence.
  std::string flush();
  bool holding() const { return !held_.empty(); }

 private:
  /// `raw` masked as it goes out, read on from the unfinished line that went out before it.
  std::string let_go(std::string_view raw);

  std::string held_;
  std::string released_;       ///< what went out of the line that has not ended, as it was
  bool in_key_block_ = false;  ///< a key block went out unfinished: what comes up to its end is masked
  bool begun_masked_ = false;  ///< the beginning of a secret went out as the mark, which its rest need not repeat
};

}  // namespace qorvane::safety
