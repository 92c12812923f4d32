#include "extensions/package/downloads.hpp"

namespace qorvane::extensions {
namespace {

TEST(ShownAddress, KeepsNoCredentialOfTheAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://alice:s3cretpw@127.0.0.1:8080/acme.qext?token=abc&v=2", "http://127.0.0.1:8080/acme.qext?token=…&v=…"},
      {"https://tok@host/x/acme.qext", "https://host/x/acme.qext"},
      {"https://a:b@c@host/p?flag&key=&sig=x%40y#part", "https://host/p?flag&key=…&sig=…#part"},
      {"https://host/path/with@sign?q=1", "https://host/path/with@sign?q=…"},
      {"https://host/plain.qext", "https://host/plain.qext"},
      {"https://host?only=1", "https://host?only=…"},
  };
  for (const auto& [typed, shown] : cases) EXPECT_EQ(shown_address(typed), shown) << typed;
  EXPECT_EQ(shown_source("url:https://u:p@host/a?t=1"), "url:https://host/a?t=…");
  EXPECT_EQ(shown_source("local:/home/a@b/acme"), "local:/home/a@b/acme");
}

}  // namespace
}  // namespace qorvane::extensions
