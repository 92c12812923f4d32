/*
 * Checks signed policy tokens and gives policy documents one fixed byte form to hash.
 * verify_policy works through a token in a set order, namely structure, algorithm, key, signature
 * and then claims, and the first check that fails decides the reason in the verdict. An accepted
 * policy comes back with its digest, taken over the text that write_canonical builds recursively.
 * expose_policy_checks offers these functions to scripts, along with the environment variable that
 * publishes a digest, the one piece of state touched here.
 */
#include "extensions/organisation/policy.hpp"

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "extensions/release/settings.hpp"
#include "extensions/release/verify.hpp"
#include "extensions/script_api/binding.hpp"

namespace qorvane::extensions::organisation {
namespace {

// 2^53 − 1, the end of the range in which a double holds each integer exactly. A JSON reader that
// keeps numbers as doubles therefore sees the same value, and the same digest.
constexpr int64_t max_safe_integer = 9007199254740991;

// A refusal. The version is given only for `version_rollback` and `expired`, where the signature
// has already been verified and the number can be relied on.
Json verdict(std::string_view reason, std::optional<int64_t> version = {}) {
  Json result = Json::object({{"valid", false}, {"reason", reason}});
  if (version) result.set("version", *version);
  return result;
}

/// The maker's key of that id, raw; empty when the table has none.
std::string maker_key(const std::string& kid) {
  // The table is a list of id=key pairs: with "a=K1; b=K2" and the id "b", the second pair is
  // trimmed and K2 is decoded.
  for (const std::string& pair : split(policy_key_table(), ";")) {
    const auto [id, key] = split_once(trim(pair), "=");
    // An empty `kid` matches nothing, even a pair whose id is empty. A key that does not decode
    // gives the same empty result as an unknown id, and verify_policy refuses both by length.
    if (!kid.empty() && trim(id) == kid) return base64_decode(trim(key)).value_or("");
  }
  return "";
}

// Text that does not decode, bytes that are not JSON and JSON that is no object all end as
// nullopt, which the caller reports as `malformed`.
std::optional<Json> segment_object(std::string_view segment) {
  const auto bytes = base64_decode(segment, true);
  const auto parsed = bytes ? Json::try_parse(*bytes) : std::nullopt;
  return parsed && parsed->is_object() ? parsed : std::nullopt;
}

// A missing or null time means no limit. A string is refused here, so that it never reaches
// as_double(0) below, where 0 also means no limit.
bool is_bound(const Json& value) { return value.is_null() || value.is_number(); }

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

void write_canonical(const Json& value, std::string& out) {
  if (value.is_null()) {
    out += "null";
  } else if (value.is_bool()) {
    out += value.as_bool() ? "true" : "false";
  } else if (value.is_int()) {
    const int64_t number = value.as_int();
    // Both ends are included: 9007199254740991 is written and 9007199254740992 throws. This branch
    // must stay ahead of the is_number one, which refuses whatever number is left.
    if (number > max_safe_integer || number < -max_safe_integer) {
      throw ValueError(
          fmt::format("policy documents may only contain integers within ±{}; got {}", max_safe_integer, number));
    }
    out += std::to_string(number);
  } else if (value.is_number()) {
    throw ValueError(
        fmt::format("policy documents may only contain integers within ±{}; got {}", max_safe_integer, value.dump()));
  } else if (value.is_string()) {
    out += quoted(value.str());
  } else if (value.is_array()) {
    out += "[";
    for (size_t index = 0; index < value.size(); ++index) {
      if (index > 0) out += ",";
      write_canonical(value[index], out);
    }
    out += "]";
  } else {
    std::vector<const Json::Member*> members;
    // Pointers are sorted, so the document keeps its own order and no value is copied.
    // {"b":1,"a":[2,1]} comes out as {"a":[2,1],"b":1}: members are sorted, array elements are
    // not.
    for (const Json::Member& member : value.members()) members.push_back(&member);
    // std::string compares bytes as unsigned, which is UTF-8 order.
    std::ranges::sort(members, [](const auto* left, const auto* right) { return left->first < right->first; });
    out += "{";
    for (size_t index = 0; index < members.size(); ++index) {
      if (index > 0) out += ",";
      out += quoted(members[index]->first) + ":";
      write_canonical(members[index]->second, out);
    }
    out += "}";
  }
}

}  // namespace

std::string canonical_policy_json(const Json& document) {
  std::string out;
  write_canonical(document, out);
  return out;
}

std::string policy_digest(const Json& document) { return sha256_hex(canonical_policy_json(document)); }

Json verify_policy(const std::string& token, const std::string& policy_key, int64_t min_version,
                   std::optional<double> now) {
  const Strings segments = split(token, ".");
  if (segments.size() != 3) return verdict("malformed");
  const auto header = segment_object(segments[0]);
  const auto payload = segment_object(segments[1]);
  const auto signature = base64_decode(segments[2], true);
  if (!header || !payload || !signature) return verdict("malformed");
  // The algorithm is fixed here, not chosen by the token: a header that says "none" or "HS256" is
  // refused before a key is looked up.
  if ((*header)["alg"] != "EdDSA") return verdict("unsupported_alg");

  // An organisation's own key never falls back to the maker's.
  const std::string key =
      policy_key.empty() ? maker_key((*header)["kid"].text()) : base64_decode(policy_key).value_or("");
  // An Ed25519 public key has 32 bytes. This one test catches an unknown `kid`, a key that did not
  // decode and a key of the wrong length.
  if (key.size() != 32) return verdict("unknown_key");
  // The signature covers the first two segments as they arrived, still encoded; building them
  // again from the parsed JSON could change the bytes. No claim is read before this passes.
  if (!ed25519_verify(key, segments[0] + "." + segments[1], *signature)) return verdict("bad_signature");

  const Json& policy = (*payload)["policy"];
  const Json& version = (*payload)["ver"];
  if (!policy.is_object() || !version.is_int() || version.as_int() < 1 || !is_bound((*payload)["nbf"]) ||
      !is_bound((*payload)["exp"])) {
    return verdict("malformed");
  }
  const int64_t ver = version.as_int();
  // An equal version passes, so the policy in force can be applied again: with a minimum of 5,
  // version 4 is refused and 5 accepted.
  if (ver < min_version) return verdict("version_rollback", ver);
  const double moment = now.value_or(unix_time());
  const double not_before = (*payload)["nbf"].as_double(0);
  const double expires = (*payload)["exp"].as_double(0);
  // Only the start gets the allowance for clock skew: with `nbf` 1000 a clock at 700 passes and
  // one at 699 does not. With `exp` 1000 the policy holds up to and including 1000.
  if (not_before != 0 && moment + clock_skew_seconds < not_before) return verdict("clock_rollback");
  if (expires != 0 && moment > expires) return verdict("expired", ver);
  return Json::object({{"valid", true},
                       {"reason", ""},
                       {"version", ver},
                       {"policy", policy},
                       {"org_id", (*payload)["sub"].is_null() ? "" : (*payload)["sub"].text()},
                       {"digest", policy_digest(policy)}});
}

void expose_policy_checks() {
  expose("enterprise.verify_policy", [](Args a) {
    // None for the time selects the current clock; None for the key on the next line selects the
    // maker's table.
    const std::optional<double> now = a[3].is_none() ? std::nullopt : std::optional(a[3].json().as_double());
    return verify_policy(a.text(0), a[1].is_none() ? "" : a.text(1), a[2].json().as_int(0), now);
  });
  expose("enterprise.policy_digest", [](Args a) { return policy_digest(a[0].json()); });
  expose("enterprise.verify_ed25519", [](Args a) {
    // An argument that does not decode becomes an empty string instead of an exception. The order
    // is key, message, signature.
    const auto decoded = [&](size_t index) { return base64_decode(a.text(index)).value_or(""); };
    return ed25519_verify(decoded(0), decoded(1), decoded(2));
  });
  expose("enterprise.publish_policy_digest", [](Args a) {
    // None and empty text both remove the variable, so a reader finds either a digest or no
    // variable at all.
    if (a[0].is_none() || a.text(0).empty()) return env::unset("QORVANE_POLICY_DIGEST");
    env::set("QORVANE_POLICY_DIGEST", a.text(0));
  });
}

}  // namespace qorvane::extensions::organisation
