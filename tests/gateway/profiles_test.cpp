/*
 * Checks which backend profile applies and which credentials go with its requests. A profile is
 * resolved from environment variables or the profile file, its kind follows from its URL, and the
 * request headers and cookies follow from that kind. The tests change the environment or the file
 * and resolve again, so each step builds on the state left by the one before.
 */
#include "gateway/profiles.hpp"

#include "fixture.hpp"
#include "gateway/origins.hpp"
#include "support/sandbox.hpp"

namespace qorvane::gateway {
namespace {

using Profiles = GatewayTest;
using testing::Contains;
using testing::Key;
using testing::Not;
using testing::Pair;

TEST_F(Profiles, TheSignInGoesOnlyToAnOfficialOriginWrittenExactly) {
  const Json session = Json::parse(R"({"cookies": {"c": "1"}, "headers": {"Authorization": "mine"}})");
  const std::string site(QORVANE_BASE);
  env::set("QORVANE_CUSTOM_BACKEND_TOKEN", " theirs ");
  // A path after the official origin is accepted, but an explicit :443 is not, although it names
  // the same port. A longer host name or plain http makes the backend custom, and a loopback
  // address makes it local.
  const std::pair<std::string, BackendKind> cases[] = {
      {site + "/api/", BackendKind::official},       {site + ":443", BackendKind::custom},
      {site + ".evil.example", BackendKind::custom}, {replace_all(site, "https", "http"), BackendKind::custom},
      {"http://[::1]:9", BackendKind::local},
  };
  for (const auto& [url, kind] : cases) {
    env::set("QORVANE_BACKEND", url);
    const BackendProfile profile = get_backend_profile();
    const RequestAuth auth = request_auth(profile, session);
    EXPECT_EQ(profile.kind, kind) << url;
    // Session cookies and the session's own Authorization go only to the official origin. The
    // others get the token from the variable, trimmed.
    EXPECT_EQ(auth.cookies.empty(), kind != BackendKind::official) << url;
    EXPECT_THAT(auth.headers, Contains(Pair("Authorization", auth.cookies.empty() ? "Bearer theirs" : "mine"))) << url;
  }
  // A wrong scheme, or a URL with credentials, a query or a fragment, is not repaired but replaced
  // by the fallback profile.
  for (const char* bad : {"ftp://a", "https://me:pw@a", "https://a?x=1", "https://a#b"}) {
    env::set("QORVANE_BACKEND", bad);
    EXPECT_EQ(get_backend_profile().name, "safe-fallback") << bad;
  }
}

TEST_F(Profiles, AreChosenByVariableThenTerminalThenFile) {
  const Path file = ensure_template();
  EXPECT_EQ(get_backend_profile().name, origins_are_placeholders() ? "local" : "official");
  write_bytes(file, R"({"active": "liar", "profiles": {"odd": {"kind": "other", "baseUrl": "https://b.example"},
      "liar": {"kind": "official", "baseUrl": "https://a.example/"}, "bad": {"baseUrl": "nowhere"}}})");
  // The file calls this profile official, but its URL is not the official one, so the claim earns
  // it no credentials.
  EXPECT_FALSE(get_backend_profile().sends_qorvane_credentials());
  EXPECT_EQ(get_backend_url(), "https://a.example");
  EXPECT_EQ(list_profiles().size(), 2U);

  EXPECT_EQ(set_active("bad").message, "invalid backend profile 'bad': backend URL must be an absolute http(s) URL");
  // Activation accepts this profile for its valid URL, but resolving it still ends in the
  // fallback.
  EXPECT_TRUE(set_active("odd"));
  EXPECT_EQ(get_backend_profile().name, "safe-fallback");
  // The variable outranks the active entry of the file, and a name it does not find there resolves
  // to "default".
  env::set("QORVANE_BACKEND_PROFILE", "missing");
  EXPECT_EQ(get_backend_profile().name, "default");
}

TEST_F(Profiles, ReadTokensAndThePolicyDigestOnlyInTheirProperForm) {
  const auto headers = [](const char* reference) { return request_auth({.auth_ref = reference}, {}).headers; };
  // The hyphen makes this no proper variable name, so the token is not read although it is set.
  env::set("A-B", "token");
  env::set("QORVANE_POLICY_DIGEST", std::string(63, 'a'));
  EXPECT_THAT(headers("env:A-B"), Not(Contains(Key(testing::AnyOf("Authorization", "X-Qorvane-Policy")))));
  // A digest needs exactly 64 hex digits, so the 63 above were ignored. Space around it is trimmed
  // and capitals are lowered.
  env::set("QORVANE_POLICY_DIGEST", " " + std::string(64, 'A'));
  EXPECT_THAT(headers("none"), Contains(Pair("X-Qorvane-Policy", std::string(64, 'a'))));

  // The script echoes its fourth and sixth arguments, so the header shows that "work/me" was split
  // at the slash and both parts were passed in their places.
  const Path tool = test::put_file("bin/secret-tool", "#!/bin/sh\necho \"$4 $6\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  env::set("PATH", tool.parent_path());
  EXPECT_THAT(headers("keyring:work/me"), Contains(Pair("Authorization", "Bearer work me")));
}

}  // namespace
}  // namespace qorvane::gateway
