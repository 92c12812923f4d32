/*
 * Checks which addresses may be reached. classify sorts a socket address into a class,
 * address_allowed decides with the local-access flag whether it may be used, and check_url applies
 * the rule to what a URL's host resolves to, returning an empty string or the reason for refusal.
 */
#include "web/address_rule.hpp"

#include <arpa/inet.h>

namespace qorvane::web {
namespace {

// Zeroed storage leaves the port and the other fields 0; a colon in the text marks IPv6. Malformed
// text fails the test but still returns.
sockaddr_storage address(const char* text) {
  sockaddr_storage storage{};
  if (std::string_view(text).find(':') != std::string_view::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &v4->sin_addr), 1) << text;
  }
  return storage;
}

TEST(AddressRule, ClassifiesTheAddressesItRefuses) {
  const std::pair<const char*, AddressClass> cases[] = {
      {"93.184.216.34", AddressClass::public_address},
      {"2606:4700::1111", AddressClass::public_address},
      {"127.0.0.1", AddressClass::loopback},
      {"127.8.9.10", AddressClass::loopback},
      {"::1", AddressClass::loopback},
      {"::ffff:127.0.0.1", AddressClass::loopback},
      {"10.1.2.3", AddressClass::private_address},
      {"172.16.0.1", AddressClass::private_address},
      {"172.32.0.1", AddressClass::public_address},
      {"192.168.1.1", AddressClass::private_address},
      {"100.64.0.1", AddressClass::private_address},
      {"fd12::1", AddressClass::private_address},
      {"::ffff:10.0.0.1", AddressClass::private_address},
      {"2002:0a00:0001::", AddressClass::private_address},
      {"169.254.1.1", AddressClass::link_local},
      {"fe80::1", AddressClass::link_local},
      {"169.254.169.254", AddressClass::metadata},
      {"fd00:ec2::254", AddressClass::metadata},
      {"0.0.0.0", AddressClass::unspecified},
      {"::", AddressClass::unspecified},
  };
  for (const auto& [text, expected] : cases) {
    const sockaddr_storage storage = address(text);
    EXPECT_EQ(classify(reinterpret_cast<const sockaddr&>(storage)), expected) << text;
  }
  const sockaddr_storage loopback = address("127.0.0.1");
  EXPECT_FALSE(address_allowed(reinterpret_cast<const sockaddr&>(loopback), false));
  EXPECT_TRUE(address_allowed(reinterpret_cast<const sockaddr&>(loopback), true));
  const sockaddr_storage metadata = address("169.254.169.254");
  // The flag that opens loopback does not open metadata.
  EXPECT_FALSE(address_allowed(reinterpret_cast<const sockaddr&>(metadata), true));
}

TEST(AddressRule, JudgesWhatTheNameResolvesToNotHowItIsWritten) {
  EXPECT_THAT(check_url("ftp://example.com/", false), testing::HasSubstr("only http and https"));
  EXPECT_THAT(check_url("file:///etc/passwd", false), testing::HasSubstr("only http and https"));
  // Every spelling of loopback resolves to it, and so is refused.
  for (const char* url : {"http://localhost:8080/", "http://2130706433/", "http://0x7f.1/", "http://[::1]/",
                          "http://[::ffff:127.0.0.1]/"}) {
    // 2130706433 is 127 × 2^24 + 1, and in 0x7f.1 the last part fills three bytes, so both are
    // 127.0.0.1.
    EXPECT_THAT(check_url(url, false), testing::HasSubstr("loopback")) << url;
    EXPECT_EQ(check_url(url, true), "") << url;
  }
  EXPECT_THAT(check_url("http://169.254.169.254/latest/meta-data", true), testing::HasSubstr("metadata"));
  EXPECT_THAT(check_url("http://0.0.0.0:80/", true), testing::HasSubstr("unspecified"));
}

}  // namespace
}  // namespace qorvane::web
