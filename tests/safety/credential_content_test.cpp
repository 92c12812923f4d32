#include "safety/credential_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <thread>

#include "base/hash.hpp"
#include "base/process.hpp"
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
  // The marks of a sentence or a path around it stay outside it.
  for (const std::string_view mark : {".", "..", "-", "/", "~"}) {
    const std::string text = fmt::format("it is {}{}. Or {}{}", secret, mark, mark, secret);
    EXPECT_EQ(mask_credential_content(text), fmt::format("it is {}{}. Or {}{}", masked, mark, mark, masked)) << mark;
  }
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

TEST(CredentialContent, ABridgesTokenIsMaskedWhateverCharactersItDrewAndItsRecordsIdsAreNot) {
  // A random token can draw no digit, and then no scan for secret-like runs would find it.
  const std::string token = std::string("kQwErTyUiOpAsDfGhJkLzXcVbNm") + "_-QwErTyUiOpAsDfG";
  const std::string other = std::string("Zx9Cv8Bn7") + "Mq6Wl5Ek4Rj3Th2Yg1Uf0";
  const Path records = test::sandbox() / "home/.qorvane/app-state/shop/one";
  test::put_file(records / "runtime.json", Json::object({{"token", token}, {"id", "shop-3f9a2c71d0"}}).dump());
  test::put_file(records / "state.json", Json::object({{"token", other}}).dump());
  const CredentialMask mask;
  EXPECT_EQ(mask.mask("open http://127.0.0.1:9/?token=" + token + "&x=1 " + other),
            "open http://127.0.0.1:9/?token=" + masked + "&x=1 " + masked);
  EXPECT_EQ(mask.mask("app shop-3f9a2c71d0"), "app shop-3f9a2c71d0");
  EXPECT_TRUE(mask.holds(std::string_view(token)));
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

TEST(CredentialContent, AStoreThatWasMissingIsMaskedFromTheFirstLookAfterItAppears) {
  const Path home = user_home();
  const std::string secret = std::string("netrcPass") + "Z9y8X7w6V5u4";
  // Looked at while missing, with the home settled, so that the home vouches that the stores in it are missing.
  for (;;) {
    struct stat info{};
    ASSERT_EQ(::lstat(home.c_str(), &info), 0);
    const auto at = [](const timespec& time) {
      return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
    };
    const auto wait =
        std::max(at(info.st_mtim), at(info.st_ctim)) + 60ms - std::chrono::system_clock::now().time_since_epoch();
    if (wait <= 0ms) break;
    std::this_thread::sleep_for(wait);
  }
  EXPECT_EQ(CredentialMask().mask(secret), secret);
  EXPECT_EQ(CredentialMask().mask(secret), secret);
  // Then written, and the home's time set back.
  struct stat before{};
  ASSERT_EQ(::lstat(home.c_str(), &before), 0);
  test::put_file(home / ".netrc", "machine example.com login me password " + secret + "\n");
  const std::array<timespec, 2> times{before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, home.c_str(), times.data(), AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(CredentialMask().mask("got " + secret), "got " + masked);
}

/// What no masked text may hold of `secret` once its white space is gone: its base64 from each of the three starts
/// in either alphabet, its hex in either case, and od's octal words from either start.
Strings spellings_of(const std::string& secret) {
  Strings found;
  for (size_t start = 0; start < 3; ++start) {
    const std::string whole = secret.substr(start, (secret.size() - start) / 3 * 3);
    found.push_back(base64_encode(whole));
    found.push_back(base64url_encode(whole));
  }
  found.push_back(to_hex(secret.substr(1)));
  found.push_back(to_upper(to_hex(secret.substr(1))));
  for (size_t start = 0; start < 2; ++start) {
    std::string words;
    for (size_t at = start; at + 1 < secret.size(); at += 2)
      words += fmt::format("{:06o}", uint8_t(secret[at]) | uint8_t(secret[at + 1]) << 8);
    found.push_back(words);
  }
  return found;
}

TEST(CredentialContent, ASecretIsMaskedInTheCommonEncodingsAsItIs) {
  const std::string secret = std::string("wJalrXUtnFEMI") + "K7MDENGbPxRfiCY0123";
  const std::string store = (user_home() / ".aws/credentials").native();
  // The first 57 bytes, one line of base64, hold no secret.
  const std::string key_id = std::string("AKIAQ7XZ") + "2NRD4UUVWO";  // capitals and digits alone
  test::put_file(store, "[default]\nregion = eu-west-1 # the one we use for all of it\naws_secret_access_key = " +
                            secret + "\noutput = json\naws_access_key_id = " + key_id + "\n");
  test::put_file("notes.txt", "nothing secret here, only notes about eu-west-1 and the 4 things we use there\n");
  const std::string commands[] = {
      "base64 F",
      "base64 -w0 F",
      "tail -c +2 F | base64",
      "tail -c +3 F | base64",
      "basenc --base64url F",
      "xxd -p F",
      "xxd -p -u F",
      "od F",
      "od -An -tx1 F",
      "od -tx1 F",
      "python3 -c 'import sys; print(open(sys.argv[1]).read().encode().hex())' F",
      "python3 -c 'import sys; print(open(sys.argv[1]).read().encode().hex().upper())' F",
      "grep -o 'AKIA[A-Z0-9]*' F | base64",
  };
  Strings spellings = spellings_of(secret);
  for (std::string& each : spellings_of(key_id)) spellings.push_back(std::move(each));
  for (const std::string& command : commands) {
    const RunResult run = run_process({"bash", "-c", replace_all(command, "F", "\"$0\""), store});
    ASSERT_TRUE(run.ok()) << command << run.err;
    const std::string masked = mask_credential_content(run.out);
    EXPECT_NE(masked, run.out) << command;
    std::string squeezed = masked;
    std::erase_if(squeezed, [](char c) { return c == ' ' || c == '\n'; });
    for (const std::string& spelling : spellings)
      EXPECT_FALSE(contains(squeezed, spelling)) << command << " " << spelling;
    // What encodes the rest of the file stays.
    if (command == "base64 F") EXPECT_TRUE(masked.starts_with(first_line(run.out))) << masked;

    const RunResult plain = run_process({"bash", "-c", replace_all(command, "F", "\"$0\""), "notes.txt"});
    EXPECT_EQ(mask_credential_content(plain.out), plain.out) << command;
  }
  const std::string other = "commit 3f786850e387550fdab836ed7e6dc881de23001b\n" + base64_encode("just the notes");
  EXPECT_EQ(mask_credential_content(other), other);
}

}  // namespace
}  // namespace qorvane::safety
