#include "safety/credential_stream.hpp"

#include "base/hash.hpp"
#include "safety/credential_content.hpp"
#include "support/sandbox.hpp"

namespace qorvane::safety {
namespace {

const std::string masked(masked_credential);

/// Lines of at most `width` characters, as `base64` and `xxd -p` wrap them.
std::string wrapped(const std::string& text, size_t width) {
  std::string lines;
  for (size_t at = 0; at < text.size(); at += width) lines += text.substr(at, width) + "\n";
  return lines;
}

TEST(StreamMask, WhereverAStreamIsCutItIsMaskedAsTheWholeIs) {
  const std::string secret = std::string("wJalrXUtnFEMI") + "K7MDENGbPxRfiCY0123";
  const std::string file =
      "[default]\nregion = eu-west-1, the one for all of it\naws_secret_access_key = " + secret + "\n";
  test::put_file(user_home() / ".aws/credentials", file);
  const std::string texts[] = {
      "$ cat creds\nkey = " + secret + " and more\n$ ",
      "$ base64 creds\n" + wrapped(base64_encode(file), 76) + "$ ",
      wrapped(to_hex(file), 60) + "done\n",
      "before\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\nAAAABBBB\n-----END OPENSSH PRIVATE "
      "KEY-----\nafter\n",
  };
  for (const std::string& text : texts) {
    const std::string whole = CredentialMask().mask(text);
    ASSERT_NE(whole, text);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      StreamMask stream;
      std::string out = stream.feed(text.substr(0, cut));
      out += stream.feed(text.substr(cut));
      out += stream.flush();
      ASSERT_EQ(out, whole) << "cut at " << cut << " of\n" << text;
    }
  }
}

TEST(StreamMask, ASecretCutByASilenceGoesOutMaskedFromTheCut) {
  const std::string secret = std::string("wJalrXUtnFEMI") + "K7MDENGbPxRfiCY0123";
  test::put_file(user_home() / ".aws/credentials", "[default]\naws_secret_access_key = " + secret + "\n");
  // A beginning too short to tell from ordinary text goes out; from six characters on, none of the secret does.
  for (const size_t cut : {size_t{1}, size_t{5}, size_t{6}, secret.size() - 1}) {
    StreamMask stream;
    std::string out = stream.feed("$ head\nkey = " + secret.substr(0, cut));
    out += stream.flush();  // a silence between the two writes
    out += stream.feed(secret.substr(cut) + " and more\n$ ");
    out += stream.flush();
    const std::string shown = cut < 6 ? secret.substr(0, cut) : "";
    EXPECT_EQ(out, "$ head\nkey = " + shown + masked + " and more\n$ ") << "cut at " << cut;
  }
  {
    StreamMask stream;  // cut twice, the second time inside the beginning that went out masked
    std::string out = stream.feed("key = " + secret.substr(0, 8));
    out += stream.flush();
    out += stream.feed(secret.substr(8, 4));
    out += stream.flush();
    out += stream.feed(secret.substr(12) + "\n");
    out += stream.flush();
    EXPECT_EQ(out, "key = " + masked + "\n");
  }
  {
    StreamMask stream;  // what only began like a secret goes on as it came, its beginning masked
    std::string out = stream.feed("key = " + secret.substr(0, 8));
    out += stream.flush();
    out += stream.feed(" is all\n");
    EXPECT_EQ(out, "key = " + masked + " is all\n");
  }
  StreamMask stream;
  std::string out = stream.feed("plain ");
  out += stream.flush();
  out += stream.feed("text, and more\n");
  EXPECT_EQ(out, "plain text, and more\n") << "without a secret the line goes on as it came";
}

TEST(StreamMask, WhatCannotHoldASecretGoesAtOnceAndTheRestAtAFlush) {
  StreamMask stream;
  EXPECT_EQ(stream.feed("built 3 targets\nlinking "), "built 3 targets\n");
  EXPECT_TRUE(stream.holding());
  EXPECT_EQ(stream.feed("done\n"), "linking done\n");
  EXPECT_EQ(stream.feed("Q0xJRU5UX0lE\n"), "") << "a line of base64 may go on";
  EXPECT_EQ(stream.feed("all good.\n"), "Q0xJRU5UX0lE\nall good.\n");
  EXPECT_EQ(stream.feed("$ "), "");
  EXPECT_EQ(stream.flush(), "$ ");
  EXPECT_FALSE(stream.holding());
}

TEST(StreamMask, AKeyBlockLetGoBeforeItsEndMasksWhatFollowsUntilThatEnd) {
  StreamMask stream;
  std::string out = stream.feed("key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n");
  out += stream.flush();  // a silence in the middle of the key
  out += stream.feed("QW1234567890abcdefXYZ\nmore+body/lines==\n-----END RSA PRIV");
  out += stream.feed("ATE KEY-----\nafter\n");
  out += stream.flush();
  EXPECT_EQ(out, "key:\n" + masked + "\nafter\n");
}

}  // namespace
}  // namespace qorvane::safety
