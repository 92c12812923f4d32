#include "base/text.hpp"
#include "foundation/project.hpp"
#include "safety/display_redaction.hpp"
#include "safety/redactor.hpp"
#include "safety/secret_guard.hpp"

namespace qorvane::safety {
namespace {

std::string fake(const std::string& prefix, size_t length) { return prefix + repeat("Q7", length / 2); }
std::string key_marker(const std::string& edge) { return "-----" + edge + " RSA PRIVATE " + "KEY-----"; }
std::string web_token() { return fake("eyJ", 10) + fake(".", 10) + fake(".", 10); }

Strings credentials() {
  return Strings{"my password: hunter22",
                 "my password is hunter22",
                 "DB_PASSWORD=letters",
                 "token=$lower",
                 R"({"password": "two words"})",
                 "我的密码是abc12345",
                 "Authorization: Bearer onlyletters",
                 fake("use sk-", 16),
                 fake("AKIA", 16),
                 fake("sk_live_", 24),
                 fake("npm_", 36),
                 web_token(),
                 key_marker("BEGIN"),
                 "postgres://me:hunter22@db/app",
                 R"({"task": "password=hunter2\n2→ok"})",
                 R"(password: [REDACTED]\n2→token=hunter22)",
                 fake(R"(note\nuse sk-)", 16)};
}

const char* const prose_and_placeholders[] = {"my password is secure",
                                              "Bearer authentication",
                                              "password: ****",
                                              "token=[REDACTED]",
                                              "pwd=abc",
                                              "api_key=${API_KEY}",
                                              "secret = os.getenv()",
                                              "api-key: your_api_key",
                                              "max_tokens: 4096",
                                              "postgres://me:password@db/app",
                                              "a task-with-a-very-long-name",
                                              R"({"read": "password: [REDACTED]\n2→token=[REDACTED]\tpwd=****\r"})",
                                              ""};

TEST(SecretGate, BlocksCredentials) {
  for (const std::string& text : credentials()) {
    EXPECT_THAT(input_error(text), testing::HasSubstr("possible password")) << text;
  }
}

TEST(SecretGate, MaskingLeavesNothingForTheGateAndKeepsWhatItPasses) {
  for (const std::string& text : credentials()) EXPECT_EQ(input_error(mask_secrets(text)), "") << text;
  for (const char* text : prose_and_placeholders) EXPECT_EQ(mask_secrets(text), text);
  EXPECT_EQ(mask_secrets("DATABASE_URL=postgres://admin:Sup3rS3cret@db.internal:5432/app"),
            "DATABASE_URL=postgres://admin:[REDACTED]@db.internal:5432/app");
  EXPECT_EQ(mask_secrets("x\nAWS_SECRET_ACCESS_KEY=" + fake("wJ", 40) + "\nHOME=/root"),
            "x\nAWS_SECRET_ACCESS_KEY=[REDACTED]\nHOME=/root");
  EXPECT_EQ(mask_secrets("my password: hunter22 and " + fake("sk-", 16)), "my password: [REDACTED] and [REDACTED]");
}

TEST(SecretGate, PassesProseAndPlaceholders) {
  for (const char* text : prose_and_placeholders) EXPECT_EQ(input_error(text), "") << text;
  EXPECT_THAT(input_error(repeat("a", 1'000'001)), testing::HasSubstr("unavailable"));
}

TEST(Redactor, ReplacesEachTypeAndTheSpecificPatternWins) {
  const std::pair<std::string, const char*> cases[] = {
      {"é a.b@host.tld.", "é <EMAIL>."},
      {key_marker("BEGIN") + fake("\n", 64) + "\n" + key_marker("END"), "<PRIVATE_KEY>"},
      {web_token(), "<JWT>"},
      {fake("ghp_", 40), "<KEY>"},
      {"password=abcd pwd=abc", "<KEY> pwd=abc"},
      {R"({"API_KEY": "a b c"})", R"({"<KEY>})"},
      {"4111 1111 1111 1111.", "<CARD>."},
      {"10.0.0.1 10.0.0.256", "<IPV4> 10.0.0.256"},
      {"+1 555-123-4567", "<PHONE>"},
      {repeat("f", 32), "<HEX>"},
      {fake("", 44), "<B64>"},
      {user_home() / "notes", "<HOME>/notes"},
  };
  for (const auto& [text, redacted] : cases)
    EXPECT_EQ(scrub_text(text, {.enforce = true, .capture = false}).text, redacted);
}

TEST(Redactor, ATypeThatWasNotAskedForHidesNoSecret) {
  EXPECT_EQ(scrub_text("password=x@host.tld", {.enforce = true, .types = secret_types}).text, "<KEY>");
}

TEST(Redactor, ASampleIsLoggedOnceAndPointsAtItsPlaceholders) {
  EXPECT_EQ(scrub_text("é me@host.tld 10.0.0.1").findings.size(), 2);
  EXPECT_EQ(scrub_text("é me@host.tld 10.0.0.1").findings.size(), 0);
  const Json row = Json::parse(read_bytes(foundation::project_file(samples_filename)));
  EXPECT_EQ(row["text"], "é <EMAIL> <IPV4>");
  EXPECT_EQ(row["spans"][1].dump(), R"({"start": 10, "end": 16, "type": "IPV4", "orig_len": 8})");
}

TEST(Redactor, MessagesKeepTheirIds) {
  const auto thread = [](const std::string& address) {
    const Json call = Json::object({{"id", repeat("f", 32)}, {"function", Json::object({{"arguments", address}})}});
    return Json::array({Json::object({{"content", nullptr}, {"tool_calls", Json::array({call})}}),
                        Json::object({{"content", address}})});
  };
  Json messages = thread("me@host.tld");
  scrub_messages(messages, false, false);
  EXPECT_EQ(messages, thread("me@host.tld"));
  EXPECT_EQ(scrub_messages(messages, true, false), 2);
  EXPECT_EQ(messages, thread("<EMAIL>"));
}

TEST(DisplayRedaction, KeepsTheNameAndDropsTheValue) {
  EXPECT_EQ(redact_sensitive_text(R"('Authorization: Bearer abc' my_token=abc; {"Cookie": "a b"})"),
            R"('Authorization: Bearer [REDACTED]' my_token=[REDACTED]; {"Cookie": "[REDACTED]"})");
  EXPECT_EQ(redact_sensitive_text(R"({"output": "sk-proj-aaaaBBBBccccDDDD1234
-----BEGIN RSA PRIVATE KEY-----
MII
)"
                                  R"(-----END RSA PRIVATE KEY-----
"})"),
            R"({"output": "[REDACTED]
[REDACTED]
"})");
  // A quoted value goes whole, and an authorization without a scheme too.
  EXPECT_EQ(redact_sensitive_text(R"(password: "two words" secret='a b' authorization=abc tokens: 12 max_tokens=5)"),
            R"(password: [REDACTED] secret=[REDACTED] authorization=[REDACTED] tokens: 12 max_tokens=5)");
  EXPECT_EQ(redact_sensitive_text(R"({"github_token": "a b", "password": "x y"})"),
            R"({"github_token": "[REDACTED]", "password": "[REDACTED]"})");
  EXPECT_EQ(redact_sensitive_json(Json::parse(R"([{"api_key": {"v": 1}, "Cookies": ["c"], "max_tokens": 5,
                                                  "note": "token=abc"}])")),
            Json::parse(R"([{"api_key": "[REDACTED]", "Cookies": "[REDACTED]", "max_tokens": 5,
                             "note": "token=[REDACTED]"}])"));
  EXPECT_EQ(redact_tool_text("https://me:abc@host/?token=abc&a=b"), "https://[REDACTED]@host/?token=[REDACTED]&a=b");
  // what a command prints of an environment or a key file
  EXPECT_EQ(redact_tool_text("OPENAI_API_KEY=sk-1\nDB-PASSWORD: x\nkey sk-proj-aaaaBBBBccccDDDD1234 ok"),
            "OPENAI_API_KEY=[REDACTED]\nDB-PASSWORD: [REDACTED]\nkey [REDACTED] ok");
  EXPECT_EQ(redact_tool_text("a\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n-----END OPENSSH PRIVATE KEY-----\nz"),
            "a\n[REDACTED]\nz");
  EXPECT_EQ(redact_tool_text("tokens: 12, passwords_checked=3"), "tokens: 12, passwords_checked=3");
}

}  // namespace
}  // namespace qorvane::safety
