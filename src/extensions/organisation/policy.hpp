#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"

/// What the organisation layer calls to check the policy it is given: a compact JWS signed with EdDSA, and the
/// canonical form of the document, whose digest tells the gateway which policy was applied. It only verifies.
namespace qorvane::extensions::organisation {

inline constexpr int64_t clock_skew_seconds = 300;

/// {valid, reason, and with the verdict: version, policy, org_id, digest}. `policy_key` is the organisation's key
/// in standard base64, or empty for the maker's key that the header's `kid` names. Throws only when a valid
/// policy has no canonical form.
Json verify_policy(const std::string& token, const std::string& policy_key, int64_t min_version,
                   std::optional<double> now = {});

/// Sorted keys by their UTF-8 bytes, no white space, integers only. Throws ValueError for anything else.
std::string canonical_policy_json(const Json& document);
/// SHA-256 of the canonical form, in lower-case hex.
std::string policy_digest(const Json& document);

/// Makes the `verify_policy`, `policy_digest` and `publish_policy_digest` of the `enterprise` module work.
void expose_policy_checks();

}  // namespace qorvane::extensions::organisation
