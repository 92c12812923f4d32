#include "safety/private_files.hpp"

#include "foundation/paths.hpp"
#include "safety/policy.hpp"
#include "support/errors.hpp"
#include "support/sandbox.hpp"

namespace qorvane::safety::private_files {
namespace {

using test::put_file;

std::string refusal(std::string_view tool, const char* path, const char* key = "path") {
  return test::error_of<PrivateFileError>([&] { check_tool(tool, Json::object({{key, path}})); });
}

TEST(PrivateFiles, AHiddenPathIsDeniedByEveryNameAndLocksExecution) {
  put_file("secrets/inner/a.txt", "x");
  put_file("secrets/b.txt", "x");
  fs::create_symlink("secrets/inner", "link");
  handle_command({"set", "secrets", "hidden"});
  for (const char* path : {"secrets/b.txt", "link/a.txt", "link/../b.txt", "other/../secrets/new"}) {
    EXPECT_EQ(refusal("fs.read", path), "Access denied by private file permissions.") << path;
  }
  EXPECT_EQ(refusal("fs.read", "secrets2"), "");
  EXPECT_EQ(public_path("secrets"), "[unavailable]");
  const Outcome native = check_native_execution();
  EXPECT_EQ(native.message,
            "Private files are enabled. Native execution needs an isolated runtime; use protected file tools.");
  EXPECT_EQ(refusal("shell.exec", ""), native.message);
  EXPECT_EQ(refusal("fs.diff", "public"), native.message);
  EXPECT_EQ(evaluate("ls").reason, native.message);

  handle_command({"remove", "secrets/"});
  EXPECT_EQ(read_text("link/a.txt"), "x");
  EXPECT_TRUE(evaluate("ls").allowed());
}

TEST(PrivateFiles, EachToolNeedsItsOwnKindOfAccess) {
  set_rule(put_file("dir/frozen", "x"), {.no_write = true});
  set_rule(put_file("unread", "x"), {.no_read = true});
  EXPECT_EQ(refusal("fs.read", "dir/frozen"), "");
  EXPECT_NE(refusal("image.crop", "dir/frozen", "output_path"), "");
  EXPECT_NE(refusal("fs.edit", "unread"), "");
  EXPECT_NE(refusal("file_push", ".", "paths"), "");
  EXPECT_EQ(refusal("storage.get", "unread"), "");
  EXPECT_EQ(refusal("fs.delete", "unread"), "");
  EXPECT_EQ(refusal("fs.delete", "dir"), "Recursive operation contains private files; access denied.");
}

TEST(PrivateFiles, TheVaultIsPrivateWithoutAnyRule) {
  put_file(user_home() / ".qorvane/password-vault/key", "x");
  EXPECT_TRUE(check_native_execution());
  EXPECT_NE(refusal("fs.read", "~/.qorvane/password-vault/key"), "");
  EXPECT_NE(refusal("fs.write", "~/.qorvane/private-files.json"), "");
  EXPECT_NE(refusal("fs.delete", "~"), "");
}

TEST(PrivateFiles, TheProgramsKeysAndSignInArePrivateWithoutAnyRule) {
  const Path home = foundation::root_home();
  for (const Path& store : {home / "model_keys.json", home / "session.json", home / "accounts/ab12/model_keys.json"}) {
    put_file(store, "{}");
    EXPECT_EQ(refusal("fs.read", store.c_str()), "Access denied by private file permissions.") << store;
  }
  fs::create_symlink(home / "model_keys.json", "keys");
  EXPECT_NE(refusal("fs.grep", "keys"), "");
  EXPECT_EQ(refusal("fs.read", put_file("session.json", "{}").c_str()), "");
  EXPECT_TRUE(check_native_execution());
}

TEST(PrivateFiles, RulesThatCannotBeReadDenyEverything) {
  const std::pair<const char*, const char*> cases[] = {
      {"{", "Private file settings unavailable; access denied."},
      {R"({"version": 2, "rules": []})", "Invalid private file settings; access denied."},
      {R"({"version": 1, "rules": [{"path": "/a", "hidden": true, "noRead": true}]})",
       "Invalid private file rule; access denied."},
  };
  for (const auto& [content, message] : cases) {
    put_file(store_path(), content);
    EXPECT_EQ(refusal("fs.read", "any"), message);
    EXPECT_EQ(handle_command({"remove", "/a"}), Strings{message});
    EXPECT_FALSE(check_native_execution());
  }
}

TEST(PrivateFiles, OneViewJudgesByTheRulesAsTheyStoodAtItsFirstCheck) {
  put_file("notes", "x");
  {
    const OneView view;
    EXPECT_TRUE(allowed("notes", Operation::read));
    set_rule("notes", {.no_read = true});
    EXPECT_TRUE(allowed("notes", Operation::read));
    EXPECT_FALSE(Snapshot().allowed("notes", Operation::read));
  }
  EXPECT_FALSE(allowed("notes", Operation::read));
}

TEST(PrivateFiles, SettingAPathAgainReplacesItsFlags) {
  handle_command({"set", "/my notes", "hidden"});
  handle_command({"set", "/my notes", "no-write", "no-read"});
  EXPECT_TRUE(handle_command({"set", "/x", "readonly"}).front().starts_with("/private [list"));
  EXPECT_EQ(handle_command({}), Strings{"'/my notes'  no-read, no-write"});
}

}  // namespace
}  // namespace qorvane::safety::private_files
