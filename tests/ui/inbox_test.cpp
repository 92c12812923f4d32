/*
 * Checks an Inbox as a list in memory, then the read receipts that outlive it in a JSON file.
 * Marking a message read or removing it can leave a receipt, and another Inbox that enables
 * persistence on the same file applies it to messages with the same key and content.
 */
#include "ui/inbox.hpp"

#include "foundation/json_store.hpp"
#include "support/sandbox.hpp"

namespace qorvane::ui {
namespace {

const Path receipts = "receipts.json";

bool comes_back_read(const MailItem& item) {
  // Posting comes before persistence, so receipts must also reach messages that are already in the
  // box.
  Inbox next_start;
  next_start.post(item);
  next_start.enable_persistence(receipts);
  return !next_start.has_unread();
}

TEST(Inbox, ANoticePostedAgainKeepsItsPlace) {
  Inbox box;
  box.post({.key = "tips", .title = "old"});
  box.post({.title = "keyless"});
  EXPECT_TRUE(box.mark_read("tips"));
  EXPECT_FALSE(box.mark_read("tips"));
  EXPECT_EQ(box.mark_text(), "Q> 1");
  // The key is trimmed and matches tips, so the message is replaced at index 0. Its new title
  // makes it unread again, hence the 2 below.
  box.post({.key = " tips ", .title = "new"});
  EXPECT_EQ(box.items().front().title, "new");
  EXPECT_EQ(box.index_of("item-2"), 1);
  EXPECT_EQ(box.mark_all_read(), 2);
  EXPECT_EQ(box.mark_text(), "Q>");
}

TEST(Inbox, ReceiptsCoverUnchangedContentForNinetyDays) {
  // Malformed entries must not stop the loading.
  test::put_file(receipts, R"({"read": {"odd": {"ts": "x"}, "worse": []}})");
  Inbox box;
  box.enable_persistence(receipts);
  const MailItem update = box.post({.key = "update", .title = "1.1"});
  const MailItem dropped = box.post({.key = "dropped"});
  // The digest stands for the content, so a changed title still matches the receipt.
  box.post({.key = "resume", .title = "1 minute ago", .digest = "session"});
  box.remove("update");
  box.remove("dropped", false);
  box.clear(true);

  EXPECT_TRUE(comes_back_read(update));
  EXPECT_FALSE(comes_back_read(dropped));
  EXPECT_FALSE(comes_back_read({.key = "update", .title = "1.2"}));
  EXPECT_TRUE(comes_back_read({.key = "resume", .title = "2 hours ago", .digest = "session"}));
  EXPECT_EQ(fs::status(receipts).permissions(), fs::perms(0600));
  advance_clock(91 * 24h);
  EXPECT_FALSE(comes_back_read(update));
}

TEST(Inbox, TheOldestReceiptMakesRoom) {
  Inbox box;
  box.enable_persistence(receipts);
  box.mark_read(box.post({.key = "oldest"}).key);
  box.clear();
  advance_clock(1s);
  // These make 501 receipts with the older one; the limit of 500 pushes that one out.
  for (int i = 0; i < 500; ++i) box.post({});
  box.mark_all_read();
  const Json stored = foundation::load_json(receipts)["read"];
  EXPECT_EQ(stored.size(), 500);
  EXPECT_FALSE(stored.has("oldest"));
}

}  // namespace
}  // namespace qorvane::ui
