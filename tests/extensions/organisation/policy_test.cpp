/*
 * Signs small policy tokens with a key pair made for the test and checks what verify_policy says
 * of each: accepted, or refused with a named reason. The fixture supplies the key pair, the token
 * builder and a fixed clock, so that a case can bend one field and leave the rest valid. The last
 * test pins the canonical JSON text and the numbers a policy may hold.
 */
#include "extensions/organisation/policy.hpp"

#include <openssl/evp.h>

#include "base/env.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "support/errors.hpp"

namespace qorvane::extensions::organisation {
namespace {

/// The token with the first character of its signature changed, which changes its first byte.
std::string tampered(std::string token) {
  // The last character would not do: 64 bytes take 86 characters, and the 86th carries only two
  // bits of the signature.
  char& first = token[token.rfind('.') + 1];
  first = first == 'A' ? 'B' : 'A';
  return token;
}

// Base64 in the URL alphabet without padding: the bytes fb ff give "+/8=" and then "-_8".
std::string url64(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  return trim_right(text, "=");
}

class Policies : public ::testing::Test {
 protected:
  Policies() {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(context);
    EVP_PKEY_keygen(context, &key_);
    EVP_PKEY_CTX_free(context);
    size_t size = 32;
    std::string raw(32, '\0');
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &size);
    public_key = base64_encode(raw);
  }
  ~Policies() override { EVP_PKEY_free(key_); }

  std::string token(const Json& payload, const Json& header = Json::object({{"alg", "EdDSA"}, {"kid", "k1"}})) const {
    const std::string input = url64(header.compact()) + "." + url64(payload.compact());
    std::string signature(64, '\0');
    size_t size = 64;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The digest is null because Ed25519 hashes the message itself. It also signs in one call,
    // with no update step.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(md);
    return input + "." + url64(signature);
  }

  // A zero nbf or exp sets no limit: with both at 0 the token is accepted at the fixture's now.
  Json payload(int64_t ver, double nbf = 0, double exp = 0) const {
    return Json::object({{"policy", Json::object({{"deny", Json::array({"rm"})}})},
                         {"ver", ver},
                         {"nbf", nbf},
                         {"exp", exp},
                         {"sub", "org-1"}});
  }

  EVP_PKEY* key_ = nullptr;
  std::string public_key;
  const double now = 1'000'000;
};

TEST_F(Policies, TokensAreCheckedForKeyVersionAndTime) {
  const Json valid = verify_policy(token(payload(4)), public_key, 4, now);
  EXPECT_TRUE(valid["valid"].truthy()) << valid.dump();
  EXPECT_EQ(valid["org_id"], "org-1");
  EXPECT_EQ(valid["digest"], policy_digest(Json::parse(R"({"deny": ["rm"]})")));
  // An empty reason means accepted. A start 200 ahead of now passes and one 400 ahead does not,
  // while an end just 1 behind is refused. The [1] payload comes with a header that has no alg,
  // yet the answer is malformed, so shape is judged before algorithm.
  for (const auto& [signed_token, key, reason] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {token(payload(3)), public_key, "version_rollback"},
           {token(payload(4, now + 200)), public_key, ""},
           {token(payload(4, now + 400)), public_key, "clock_rollback"},
           {token(payload(4, 0, now - 1)), public_key, "expired"},
           {token(payload(4)), "", "unknown_key"},
           {token(payload(4)), "not base64!", "unknown_key"},
           {token(payload(4)), base64_encode(std::string(31, 'k')), "unknown_key"},
           {token(payload(4), Json::object({{"alg", "none"}})), public_key, "unsupported_alg"},
           {token(payload(4), Json::object()), public_key, "unsupported_alg"},
           {"a.b", public_key, "malformed"},
           {token(payload(4)) + ".x", public_key, "malformed"},
           {url64("{}") + "." + url64("[1]") + ".AA", public_key, "malformed"},
           {tampered(token(payload(4))), public_key, "bad_signature"},
       }) {
    EXPECT_EQ(verify_policy(signed_token, key, 4, now)["reason"], reason) << reason;
  }
  // A refused token still reports its own version, here 3 against the required 4.
  EXPECT_EQ(verify_policy(token(payload(3)), public_key, 4, now)["version"], 3);
  // The maker's table is tried only without an organisation key.
  env::set("QORVANE_POLICY_KEYS", "k0=AAAA;k1=" + public_key);
  // The token's kid is k1, the name of the entry holding the real key. The same empty key gave
  // unknown_key above, so the variable has to be set after those cases.
  EXPECT_TRUE(verify_policy(token(payload(4)), "", 0, now)["valid"].truthy());
}

TEST_F(Policies, TheCanonicalFormSortsByBytesAndRefusesFractions) {
  EXPECT_EQ(canonical_policy_json(Json::parse(R"({"b": 1, "a": [true, null, "é"]})")),
            R"({"a":[true,null,"é"],"b":1})");
  // U+FB01 starts with byte ef and U+1F600 with f0, so the first sorts ahead. UTF-16 units would
  // reverse them, since d83d is below fb01.
  EXPECT_EQ(canonical_policy_json(Json::parse(R"({"\ud83d\ude00": 1, "\ufb01": 2})")),
            "{\"\xef\xac\x81\":2,\"\xf0\x9f\x98\x80\":1}");
  EXPECT_EQ(canonical_policy_json(Json::parse(R"(["a\"\\\n\u0001"])")), R"(["a\"\\\n\u0001"])");
  EXPECT_EQ(test::error_of([] { policy_digest(Json::parse(R"({"x": 2.0})")); }),
            "policy documents may only contain integers within ±9007199254740991; got 2.0");
  // 2^53 is the first integer refused, and the limit itself, 2^53 - 1, is still allowed on the
  // negative side.
  EXPECT_THROW(policy_digest(Json::parse("9007199254740992")), ValueError);
  EXPECT_NO_THROW(policy_digest(Json::parse("-9007199254740991")));
}

}  // namespace
}  // namespace qorvane::extensions::organisation
