#include "web/vault/vault.hpp"

#include "base/files.hpp"

namespace qorvane::web {
namespace {

TEST(Vault, SealsSecretsAndShowsOnlyTheirMetadataWithoutTheKey) {
  EXPECT_FALSE(read_vault_entries().has_value());
  {
    Vault vault = Vault::open("correct horse");
    vault.add("login", "Work mail", {"https://mail.example"},
              {.username = "ada.lovelace", .password = "pa55-w0rd", .notes = "the door code"});
    vault.add("secret", "Deploy token", {}, {.password = "line one\nline two"});
  }
  const std::string stored = read_bytes(vault_dir() / "vault.json");
  for (const char* secret : {"ada.lovelace", "pa55-w0rd", "line one", "the door code", "correct horse"}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }
  const auto entries = read_vault_entries();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].description, "Work mail");
  EXPECT_EQ((*entries)[0].origins, std::vector<std::string>{"https://mail.example"});

  EXPECT_THROW(Vault::open("wrong horse"), VaultError);
  Vault again = Vault::open("correct horse");
  EXPECT_EQ(again.reveal(entries->at(0).id).password, "pa55-w0rd");
  EXPECT_EQ(again.reveal(entries->at(1).id).password, "line one\nline two");
  EXPECT_TRUE(again.remove(entries->at(0).id));
  EXPECT_EQ(read_vault_entries()->size(), 1u);
}

TEST(Vault, ApprovesOnlyHttpsOrigins) {
  EXPECT_EQ(vault_origin("https://Example.com/login?x=1"), "https://example.com");
  EXPECT_EQ(vault_origin("https://example.com:8443"), "https://example.com:8443");
  EXPECT_EQ(vault_origin("http://example.com"), std::nullopt);
  EXPECT_EQ(vault_origin("https://user:pw@example.com"), std::nullopt);
  EXPECT_EQ(vault_origin("example.com"), std::nullopt);
}

}  // namespace
}  // namespace qorvane::web
