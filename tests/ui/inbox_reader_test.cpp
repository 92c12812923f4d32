#include "ui/inbox_reader.hpp"

#include "base/event.hpp"
#include "support/app_driver.hpp"
#include "ui/browser/resource_browser.hpp"

namespace qorvane::ui {
namespace {

using testing::HasSubstr;

class InboxReader : public testing::Test {
 protected:
  InboxReader() {
    inbox().post({.key = "a", .title = "First"});
    inbox().post({.key = "b", .title = "Second", .action = "/resume"});
    browser.start();
    advance_clock(1s);  // no key is meant for a screen before it has been seen
  }

  ResourceBrowser browser{inbox_reader("b")};
  test::AppDriver user{browser.application()};
};

TEST_F(InboxReader, OpeningAMessageReadsItAndPrintingDoesNot) {
  user.type("\r");
  EXPECT_THAT(user.text(), HasSubstr("What to do"));
  print_messages();
  EXPECT_TRUE(inbox().get("b")->read);
  EXPECT_FALSE(inbox().get("a")->read);
}

TEST_F(InboxReader, RemovingTakesTwoPressesOfOneKeyInQuickSuccession) {
  user.press("x");
  EXPECT_THAT(user.text(), HasSubstr("Press x again to dismiss Second"));
  advance_clock(5s);
  user.press("xcx");
  EXPECT_EQ(inbox().count(), 2U);
  user.press("x");
  EXPECT_FALSE(inbox().get("b"));
  user.type("cc");  // typed on, the second press is text and clears nothing
  EXPECT_EQ(inbox().count(), 1U);
  advance_clock(1s);
  user.press("cc");
  EXPECT_THAT(user.text(), HasSubstr("No messages."));
}

}  // namespace
}  // namespace qorvane::ui
