/*
 * Checks how an account is remembered, found and chosen for a launch, how a task is tied to its
 * owner, and how a switch holds new work back. Selections are files under the home directory, one
 * for each terminal beside a shared default, and select returns a receipt with which
 * rollback_selection can undo it.
 */
#include "foundation/accounts.hpp"

#include "base/env.hpp"
#include "base/hash.hpp"
#include "foundation/admission.hpp"
#include "foundation/paths.hpp"
#include "support/sandbox.hpp"

namespace qorvane::foundation::accounts {
namespace {

using testing::HasSubstr;
using testing::ThrowsMessage;

Profile sign_in(const std::string& id, const std::optional<std::string>& alias = {}, const std::string& email = "") {
  return remember(root_home(), Json::object({{"userId", id}, {"userEmail", email}}), alias);
}

std::string launch(std::string_view terminal, const Strings& arguments = {}) {
  return launch_account(root_home(), terminal, arguments);
}

TEST(Accounts, AreFoundByIdBeforeAliasOrAddress) {
  sign_in("a", "b", "shared@example.com");
  sign_in("b", {}, "shared@example.com");
  // Signing in again without an alias keeps the earlier one.
  EXPECT_EQ(sign_in("a", {}, "shared@example.com").alias, "b");
  // A profile directory under a name that is not its own id is not counted as a third account.
  fs::copy(profile_dir(root_home(), "a"), root_home() / "accounts/copy");

  EXPECT_EQ(profiles(root_home()).size(), 2U);
  // b is the alias of one account and the id of the other; the id wins, and the blanks around it
  // are ignored.
  EXPECT_EQ(resolve(root_home(), " b ").user_id, "b");
  EXPECT_THAT([] { resolve(root_home(), "shared@example.com"); }, ThrowsMessage<AccountError>(HasSubstr("Ambiguous")));
  EXPECT_THAT([] { resolve(root_home(), ""); }, ThrowsMessage<AccountError>(HasSubstr("Unknown")));
  for (const char* alias : {"a", "b", "with blank", "a/b"}) EXPECT_THROW(sign_in("c", alias), AccountError) << alias;
}

TEST(Accounts, ALaunchTakesTheOptionThenTheEnvironmentThenItsTerminalThenTheDefault) {
  EXPECT_EQ(launch("one"), "");
  test::put_file(root_home() / "session.json", R"({"userId": "old"})");
  EXPECT_EQ(launch("one"), "old");
  sign_in("a");
  sign_in("b");
  select(root_home(), "one", "a");
  select(root_home(), "two", "b");
  // Terminal one keeps its own choice, a. The terminal new has none and gets the default, which
  // the latest select set to b.
  EXPECT_EQ(launch("one") + launch("new"), "ab");
  env::set("QORVANE_ACCOUNT_ID", "old");
  EXPECT_EQ(launch("one"), "old");
  // Both spellings of the option are accepted, the last one wins, and it outranks the environment
  // set above.
  EXPECT_EQ(launch("one", {"--account", "a", "--account=b"}), "b");
  EXPECT_THROW(launch("one", {"--account"}), AccountError);
}

TEST(Accounts, RollingBackRestoresOnlyWhatNobodyHasReplaced) {
  for (const char* id : {"a", "b", "c"}) sign_in(id);
  select(root_home(), "one", "a");
  const SelectionReceipt receipt = select(root_home(), "one", "b");
  // Moves the default from b to c before the rollback. Terminal one then returns to a, but the
  // default stays at c because it is no longer what the receipt had set.
  select(root_home(), "two", "c");
  rollback_selection(receipt);
  EXPECT_EQ(launch("one") + launch("new"), "ac");

  rollback_selection(select(root_home(), "three", "b"));
  // Terminal three had no selection before, so undoing it removes the file instead of restoring
  // one.
  EXPECT_FALSE(path_exists(root_home() / "accounts/terminals" / (sha256_hex("three") + ".json")));
  EXPECT_EQ(launch("three"), "c");
}

TEST(Accounts, ATaskStaysWithItsOwner) {
  Json state = Json::object({{"created_by", "first"}});
  // An empty user leaves the task without an owner, and created_by does not count as one. Once a
  // is stamped, the empty user is refused.
  stamp(state, "");
  EXPECT_TRUE(owns(state, ""));
  stamp(state, "a");
  EXPECT_EQ(state.dump(), R"({"created_by": "first", "owner_user_id": "a"})");
  EXPECT_THROW(stamp(state, ""), AccountError);
  EXPECT_THROW(frozen_auth(Json::object({{"userId", "b"}}), "a"), AccountError);
}

TEST(Accounts, NoWorkIsAdmittedDuringASwitch) {
  // When the callback returns false the switch is refused, and admissions must be open again
  // afterwards.
  EXPECT_THROW(freeze_admissions([] { return false; }), AccountError);
  EXPECT_TRUE(Admission());
  freeze_admissions([] { return true; });
  EXPECT_FALSE(Admission());
  cancel_transition();
  EXPECT_TRUE(Admission());
}

}  // namespace
}  // namespace qorvane::foundation::accounts
