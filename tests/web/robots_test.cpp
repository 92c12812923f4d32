#include "web/robots.hpp"

namespace qorvane::web {
namespace {

TEST(Robots, AppliesOnlyTheGroupsForEveryAgentAndTheFirstLineThatMatches) {
  constexpr std::string_view rules =
      "# a comment\n"
      "User-agent: scraper\n"
      "Disallow: /\n"
      "\n"
      "User-agent: other\n"
      "user-agent: *   # everyone\n"
      "Allow: /private/open\n"
      "Disallow: /private\n"
      "Disallow: /search?\n"
      "Disallow: /%7Ejo\n";
  const std::pair<std::string_view, bool> cases[] = {
      {"/", true},
      {"/public", true},
      {"/private", false},
      {"/private/deep/page.html", false},
      {"/private/open/door", true},
      {"/search", true},
      {"/search?q=1", false},
      {"/~jo/notes", false},
      {"", true},
  };
  for (const auto& [path, allowed] : cases) EXPECT_EQ(robots_allow(rules, path), allowed) << path;
}

TEST(Robots, AllowsWhatNoRuleForEveryAgentForbids) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"", "/x", true},
      {"User-agent: bot\nDisallow: /\n", "/x", true},
      {"User-agent: *\nDisallow:\n", "/x", true},
      {"User-agent: *\r\nDisallow: /\r\n", "/x", false},
      {"User-agent: *\nDisallow: /a\nUser-agent: bot\nDisallow: /\nUser-agent: *\nDisallow: /x\n", "/x", false},
      {"not a robots file at all", "/x", true},
  };
  for (const auto& [rules, path, allowed] : cases) EXPECT_EQ(robots_allow(rules, path), allowed) << rules;
}

}  // namespace
}  // namespace qorvane::web
