#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.hpp"

/// What the model may read of credential material, whatever command printed it. A rule that judges a command by
/// its words cannot follow a path that a command makes (`S=$(…)`, `read`, a sourced file), so what reaches the model
/// is judged by its content too: the block of a private key, and every secret value that the known credential
/// stores (keys, cloud logins, tokens) and this program's own keys and sign-in hold, are masked wherever they
/// appear, and so are their common encodings (`credential_encodings.hpp`).
namespace qorvane::safety {

inline constexpr std::string_view masked_credential = "[CREDENTIAL REDACTED]";

/// The secret values of the credential stores as one look at them found them. Made once for a request or a tool
/// result and used for every text of it: a look stats every store and its files, a masking with it reads no file.
class CredentialMask {
 public:
  /// Looks at the stores now. Never throws: a look that fails masks key blocks alone.
  CredentialMask();

  /// Changes whenever the secret values do, so that what was judged with an earlier set is judged again.
  uint64_t generation() const { return generation_; }

  /// The text with every private key block and every known secret value replaced by `masked_credential`. A key
  /// block whose end is missing is masked to the end of the text.
  std::string mask(std::string_view text) const;
  /// The same, in every string inside `value` (a tool's result, a message). True when something was masked.
  bool mask(Json& value) const;
  /// Whether some string inside `value` holds what `mask` masks; reads without copying.
  bool holds(const Json& value) const;
  bool holds(std::string_view text) const;
  /// How much of the end of `text`, `least` characters or more, is the beginning of a secret value and not yet all
  /// of it: what a stream that stops there has of a secret so far. Zero when none.
  size_t secret_begun_at_end(std::string_view text, size_t least) const;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Values = std::unordered_set<std::string, Hash, std::equal_to<>>;

 private:
  std::shared_ptr<const Values> secrets_;
  std::vector<std::string> unlike_;  ///< of them, those that no scan for secret-like runs finds: a bridge's token
  uint64_t generation_ = 0;
};

/// A secret that this program drew for a peer and that no store the mask looks at holds: a relation's token, which
/// also lies in a nested instance's environment. Masked from now on, in this process; kept for its life.
void note_peer_secret(std::string value);

/// One look and one masking: `CredentialMask().mask(text)`.
std::string mask_credential_content(std::string_view text);
bool mask_credential_content(Json& value);
bool holds_credential_content(const Json& value);

}  // namespace qorvane::safety
