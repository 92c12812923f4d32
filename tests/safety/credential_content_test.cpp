#include "safety/credential_content.hpp"

#include "support/sandbox.hpp"

namespace qorvane::safety {
namespace {

const std::string masked(masked_credential);

TEST(CredentialContent, KeyBlocksAreMaskedWithOrWithoutTheirEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\nb", "a\n" + masked + "\nb"},
      {"x -----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn", "x " + masked},  // cut short: to the end
      {"-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----"},
      {"two -----BEGIN PRIVATE KEY-----\nA\n-----END PRIVATE KEY----- and -----BEGIN EC PRIVATE KEY-----\nB\n"
       "-----END EC PRIVATE KEY----- end",
       "two " + masked + " and " + masked + " end"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(mask_credential_content(text), expected) << text;
}

TEST(CredentialContent, TheSecretsOfTheKnownStoresAreMaskedWhereverTheyAppear) {
  const std::string secret = std::string("wJalrXUtnFEMI") + "K7MDENGbPxRfiCY0123";
  test::put_file(user_home() / ".aws/credentials", "[default]\naws_secret_access_key = " + secret + "\n");
  EXPECT_EQ(mask_credential_content("key=" + secret + ";"), "key=" + masked + ";");
  // The words around it, short values and names are no secrets.
  EXPECT_EQ(mask_credential_content("aws_secret_access_key [default] 12345"), "aws_secret_access_key [default] 12345");
  // A store written since is read again.
  const std::string other = std::string("AKIAIOSFODNN7") + "EXAMPLEKEY99";
  test::put_file(user_home() / ".aws/credentials", "[default]\naws_access_key_id=" + other + "\n");
  Json result = Json::object({{"output", "id " + other}, {"lines", Json::array({secret, "plain"})}});
  EXPECT_TRUE(holds_credential_content(result));
  EXPECT_TRUE(mask_credential_content(result));
  EXPECT_EQ(result["output"].str(), "id " + masked);
  EXPECT_EQ(result["lines"][0].str(), secret) << "no longer in a store";
  EXPECT_FALSE(mask_credential_content(result));
}

TEST(CredentialContent, AFileAddedDeepInAStoreFolderIsSeenAtTheNextLook) {
  test::put_file(user_home() / ".ssh/keys/old", "nothing here");
  const CredentialMask before;
  EXPECT_EQ(CredentialMask().generation(), before.generation()) << "nothing changed";
  // Only the subfolder changes, not the store's own folder, and at once, within the tick of the last look.
  const std::string secret = std::string("ssh9Token") + "Q1w2E3r4T5y6U7";
  test::put_file(user_home() / ".ssh/keys/new", secret + "\n");
  const CredentialMask after;
  EXPECT_NE(after.generation(), before.generation());
  EXPECT_EQ(after.mask("got " + secret), "got " + masked);
  EXPECT_EQ(before.mask("got " + secret), "got " + secret) << "a mask keeps the look it was made with";
  Json message = Json::object({{"content", Json::array({Json::object({{"text", secret}})})}});
  EXPECT_TRUE(after.holds(message));
  EXPECT_TRUE(after.mask(message));
  EXPECT_EQ(message["content"][0]["text"].str(), masked);
}

}  // namespace
}  // namespace qorvane::safety
