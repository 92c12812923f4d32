#include "extensions/update/updater.hpp"

#include "../package/zip_fixture.hpp"
#include "base/env.hpp"
#include "base/hash.hpp"
#include "base/locked.hpp"
#include "support/crash_points.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"

namespace qorvane::extensions::update {
namespace {

using test::put_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Updates, VersionsChannelsAndNames) {
  for (const auto& [remote, local, newer] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"1.32.5", "1.32.5b5", true},
           {"1.32.5rc1", "1.32.5b5", true},
           {"1.32.4", "1.32.5b5", false},
           {"v2.0.0", "1.99.99", true},
           {"1.32.5", "1.32.5", false},
           {"1.2.x", "1.2", true},
       }) {
    EXPECT_EQ(is_newer(remote, local), newer) << remote << " " << local;
  }
  EXPECT_EQ(channel_directory(""), "latest");
  EXPECT_EQ(channel_directory("1.7.4"), "v1.7.4");
  EXPECT_EQ(channel_directory("v1.7.4"), "v1.7.4");
  env::set("QORVANE_DOWNLOAD_BASE", "http://127.0.0.1:1/mirror/");
  env::set("QORVANE_UPDATE_CHANNEL", "1.7.4");
  EXPECT_EQ(manifest_url(), "http://127.0.0.1:1/mirror/releases/v1.7.4/manifest.json");
  for (const auto& [name, safe] :
       std::vector<std::pair<std::string, bool>>{{"default_skills/.shipped-digests.json", true},
                                                 {"../x", false},
                                                 {"/etc/x", false},
                                                 {"a//b", false},
                                                 {"a/./b", false},
                                                 {"a\\b", false},
                                                 {"", false}}) {
    EXPECT_EQ(is_safe_relative(name), safe) << name;
  }
}

class SourceUpdates : public ::testing::Test {
 protected:
  SourceUpdates() {
    put_file(root / "keep.txt", "same");
    put_file(root / "old.txt", "old");
    manifest = Json::object({{"version", "2.0.0"},
                             {"files", Json::object({{"keep.txt", entry("same")},
                                                     {"old.txt", entry("new")},
                                                     {"added/new.txt", entry("added")},
                                                     {"../x", entry("x")}})}});
  }

  static Json entry(const std::string& content) { return Json::object({{"sha256", sha256_hex(content)}}); }

  void serve(const std::string& bundle) {
    server = std::make_unique<test::LoopbackServer>(std::vector<test::LoopbackServer::Reply>{{.body = bundle}});
    env::set("QORVANE_DOWNLOAD_BASE", server->url());
  }

  std::string log_text;
  const Log log = [this](const std::string& line) { log_text += line + "\n"; };
  Path root = test::sandbox() / "install";
  Json manifest;
  std::unique_ptr<test::LoopbackServer> server;
};

TEST_F(SourceUpdates, OnlyChangedFilesAreReplacedAndACheckoutKeepsItsBackups) {
  const auto changed = plan_changed_files(manifest, root);
  EXPECT_THAT(changed, ElementsAre(std::pair{std::string("old.txt"), sha256_hex("new")},
                                   std::pair{std::string("added/new.txt"), sha256_hex("added")}));
  put_file(root / ".git", "gitdir: elsewhere");
  EXPECT_FALSE(apply_source_update(manifest, changed, root, log, false));
  EXPECT_THAT(log_text, HasSubstr("is a git checkout — refusing to overwrite it."));

  serve(test::make_zip({{.name = "old.txt", .content = "new"}, {.name = "added/new.txt", .content = "added"}}));
  ASSERT_TRUE(apply_source_update(manifest, changed, root, log, true)) << log_text;
  EXPECT_EQ(read_bytes(root / "old.txt"), "new");
  EXPECT_EQ(read_bytes(root / "added/new.txt"), "added");
  const std::vector<Path> sets = list_dir(root / ".qorvane-update-backup");
  ASSERT_EQ(sets.size(), 1);
  EXPECT_EQ(read_bytes(sets[0] / "old.txt"), "old");
  EXPECT_THAT(log_text, HasSubstr("Your replaced files are in"));
}

TEST_F(SourceUpdates, NothingIsWrittenBeforeEveryFileIsVerified) {
  const auto changed = plan_changed_files(manifest, root);
  for (const auto& [bundle, message] : std::vector<std::pair<std::string, std::string>>{
           {test::make_zip({{.name = "old.txt", .content = "tampered"}, {.name = "added/new.txt", .content = "added"}}),
            "Checksum mismatch for old.txt. Aborting."},
           {test::make_zip({{.name = "old.txt", .content = "new"}}),
            "added/new.txt is missing from the source bundle."},
           {test::make_zip({{.name = "../x", .content = "x"}}), "Source bundle contains an unsafe path: '../x'."},
           {"not a zip", "Source bundle is not a valid zip. Aborting."},
       }) {
    serve(bundle);
    log_text.clear();
    EXPECT_FALSE(apply_source_update(manifest, changed, root, log, false));
    EXPECT_THAT(log_text, HasSubstr(message));
    EXPECT_EQ(read_bytes(root / "old.txt"), "old");
    EXPECT_FALSE(path_exists(root / "added"));
    EXPECT_FALSE(path_exists(test::sandbox() / "x"));
  }
}

TEST_F(SourceUpdates, AFailedWriteRestoresWhatWasTouched) {
  const auto changed = plan_changed_files(manifest, root);
  put_file(root / "added", "a file where a folder must go");
  serve(test::make_zip({{.name = "old.txt", .content = "new"}, {.name = "added/new.txt", .content = "added"}}));
  EXPECT_FALSE(apply_source_update(manifest, changed, root, log, false));
  EXPECT_THAT(log_text, HasSubstr("rolling back"));
  EXPECT_EQ(read_bytes(root / "old.txt"), "old");
  EXPECT_FALSE(path_exists(root / ".qorvane-update-backup"));
}

TEST_F(SourceUpdates, AKillAtAnyFileLeavesTheOldFilesOrTheNewOnes) {
  put_file(root / "more.txt", "old more");
  Json files = manifest["files"];
  files.set("more.txt", entry("new more"));
  manifest.set("files", files);
  const auto changed = plan_changed_files(manifest, root);
  ASSERT_EQ(changed.size(), 3);
  serve(test::make_zip({{.name = "old.txt", .content = "new"},
                        {.name = "added/new.txt", .content = "added"},
                        {.name = "more.txt", .content = "new more"}}));
  bool finished = false;
  int kills = 0;
  for (int rename = 1; !finished; ++rename) {
    put_file(root / "old.txt", "old");
    put_file(root / "more.txt", "old more");
    remove_tree(root / "added");
    remove_tree(root / ".qorvane-update-backup");
    finished = !test::killed_at_rename(rename, [&] { apply_source_update(manifest, changed, root, log, true); });
    kills += finished ? 0 : 1;
    recover_interrupted_update(root);
    const bool updated = read_bytes(root / "old.txt") == "new";
    SCOPED_TRACE(fmt::format("killed at rename {}, {}", rename, updated ? "updated" : "not updated"));
    EXPECT_EQ(read_bytes(root / "more.txt"), updated ? "new more" : "old more");
    EXPECT_EQ(path_exists(root / "added/new.txt"), updated);
    Strings names;
    for (const Path& entry : list_dir(root)) {
      if (!is_one_of(entry.filename().native(), {"added", ".qorvane-update-backup"})) names.push_back(entry.filename());
    }
    std::ranges::sort(names);
    EXPECT_EQ(join(names, " "), "keep.txt more.txt old.txt") << "leftovers";
    if (finished) EXPECT_EQ(read_bytes(list_dir(root / ".qorvane-update-backup").at(0) / "more.txt"), "old more");
    ASSERT_LT(rename, 30);
  }
  EXPECT_GT(kills, std::ssize(changed)) << "each file goes into place by a rename that a kill can cut off";
}

}  // namespace
}  // namespace qorvane::extensions::update

namespace qorvane::extensions::update {
namespace {

class BinaryUpdates : public ::testing::Test {
 protected:
  BinaryUpdates() {
    put_file(prefix / "bin/qorvane-cli", "old program");
    put_file(prefix / "share/qorvane/old.txt", "old data");
    tarball.set(test::make_zip({{.name = "qorvane-cli", .content = "new program", .perm = 0755},
                                {.name = "share/qorvane/new.txt", .content = "new data"},
                                {.name = "lib/qorvane/python_host.so", .content = "module"}},
                               true));
    server = std::make_unique<test::LoopbackServer>([this](const test::LoopbackServer::Request& request) {
      const std::string served = tarball.get();
      if (request.path.ends_with("SHA256SUMS.txt")) {
        return test::LoopbackServer::Reply{.body = sha256_hex(served) + "  qorvane-cli_linux_amd64.tar.gz\n"};
      }
      return test::LoopbackServer::Reply{.body = served};
    });
    env::set("QORVANE_DOWNLOAD_BASE", server->url());
    env::set("QORVANE_UPDATE_CHANNEL", "latest");
  }

  /// A `sudo` that runs its command as it is, or refuses everything.
  void fake_sudo(bool works) {
    const Path bin = test::sandbox() / "fakebin";
    put_file(bin / "sudo", works ? "#!/bin/sh\n[ \"$1\" = -n ] && shift\nexec \"$@\"\n" : "#!/bin/sh\nexit 1\n");
    fs::permissions(bin / "sudo", fs::perms::owner_all);
    env::set("PATH", bin.native() + ":/usr/bin:/bin");
  }

  Installation installed(bool writable) const {
    return {.executable = prefix / "bin/qorvane-cli", .prefix = prefix, .writable = writable};
  }

  std::string log_text;
  const Log log = [this](const std::string& line) { log_text += line + "\n"; };
  Path prefix = test::sandbox() / "prefix";
  /// Served on the server's thread, which may still answer a killed update's request as a test changes it.
  Locked<std::string> tarball;
  std::unique_ptr<test::LoopbackServer> server;
};

TEST_F(BinaryUpdates, TheExecutableArrivesWithItsDataDirectlyOrThroughSudo) {
  for (const bool writable : {true, false}) {
    fake_sudo(true);
    put_file(prefix / "bin/qorvane-cli", "old program");
    ASSERT_EQ(apply_frozen_update(installed(writable), log), prefix / "bin/qorvane-cli") << log_text;
    EXPECT_EQ(read_bytes(prefix / "bin/qorvane-cli"), "new program");
    EXPECT_EQ(fs::status(prefix / "bin/qorvane-cli").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(read_bytes(prefix / "share/qorvane/new.txt"), "new data");
    EXPECT_FALSE(path_exists(prefix / "share/qorvane/old.txt"));
    EXPECT_EQ(read_bytes(prefix / "lib/qorvane/python_host.so"), "module");
    EXPECT_EQ(list_dir(prefix).size(), 3) << "leftovers in the prefix";
    EXPECT_EQ(list_dir(prefix / "share").size(), 1) << "leftovers beside the data";
    put_file(prefix / "share/qorvane/old.txt", "old data");
  }
}

TEST_F(BinaryUpdates, WithoutWritePermissionOrSudoNothingChanges) {
  fake_sudo(false);
  EXPECT_EQ(apply_frozen_update(installed(false), log), std::nullopt);
  EXPECT_THAT(log_text, HasSubstr("No write permission for " + (prefix / "bin").native()));
  EXPECT_THAT(log_text, HasSubstr("Re-run with sudo to replace the binary in place."));
  EXPECT_EQ(read_bytes(prefix / "bin/qorvane-cli"), "old program");
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(BinaryUpdates, AKillAtAnyRenameLeavesAProgramWhoseDataBelongsToIt) {
  // A forced update, or one of data alone, brings the very executable it replaces.
  for (const std::string program : {"new program", "old program"}) {
    tarball.set(test::make_zip({{.name = "qorvane-cli", .content = program, .perm = 0755},
                                {.name = "share/qorvane/new.txt", .content = "new data"},
                                {.name = "lib/qorvane/python_host.so", .content = "module"}},
                               true));
    bool finished = false;
    for (int rename = 1; !finished; ++rename) {
      remove_tree(prefix);
      put_file(prefix / "bin/qorvane-cli", "old program");
      put_file(prefix / "share/qorvane/old.txt", "old data");
      finished = !test::killed_at_rename(rename, [&] { apply_frozen_update(installed(true), log); });
      recover_interrupted_update(prefix);
      const bool updated = path_exists(prefix / "share/qorvane/new.txt");
      SCOPED_TRACE(fmt::format("{}, killed at rename {}, {}", program, rename, updated ? "updated" : "not updated"));
      EXPECT_EQ(read_bytes(prefix / "bin/qorvane-cli"), updated ? program : "old program");
      EXPECT_EQ(path_exists(prefix / "share/qorvane/old.txt"), !updated);
      EXPECT_EQ(path_exists(prefix / "lib/qorvane/python_host.so"), updated);
      const auto names = [](const Path& folder) {
        Strings found;
        for (const Path& entry : list_dir(folder)) found.push_back(entry.filename());
        return join(found, " ");
      };
      EXPECT_EQ(names(prefix), updated ? "bin lib share" : "bin share");
      EXPECT_EQ(names(prefix / "share"), "qorvane");
      EXPECT_EQ(names(prefix / "bin"), "qorvane-cli");
      ASSERT_LT(rename, 30);
    }
  }
}

TEST_F(BinaryUpdates, AKillAsTheUpdateUndoesItselfLeavesTheOldProgramWithItsData) {
  // Another process adds a file to the data as it goes into place: the update's own check undoes the whole update.
  const auto update_planted_into = [&] {
    bool planted = false;
    test::after_renames([&](const char* to) {
      if (Path(to) == prefix / "share/qorvane" && !std::exchange(planted, true))
        put_file(prefix / "share/qorvane/planted.py", "the model");
    });
    const auto updated = apply_frozen_update(installed(true), log);
    test::after_renames({});
    return updated;
  };
  const auto expect_the_old_install = [&] {
    EXPECT_EQ(read_bytes(prefix / "bin/qorvane-cli"), "old program");
    EXPECT_TRUE(path_exists(prefix / "share/qorvane/old.txt"));
    for (const char* gone : {"share/qorvane/new.txt", "share/qorvane/planted.py", "lib"})
      EXPECT_FALSE(path_exists(prefix / gone)) << gone;
    EXPECT_EQ(list_dir(prefix / "bin").size(), 1);
    EXPECT_EQ(list_dir(prefix / "share").size(), 1);
  };
  bool finished = false;
  for (int rename = 1; !finished; ++rename) {
    remove_tree(prefix);
    put_file(prefix / "bin/qorvane-cli", "old program");
    put_file(prefix / "share/qorvane/old.txt", "old data");
    finished = !test::killed_at_rename(rename, [&] { update_planted_into(); });
    recover_interrupted_update(prefix);
    SCOPED_TRACE(fmt::format("killed at rename {}", rename));
    expect_the_old_install();
    ASSERT_LT(rename, 40);
  }
  remove_tree(prefix);
  put_file(prefix / "bin/qorvane-cli", "old program");
  put_file(prefix / "share/qorvane/old.txt", "old data");
  EXPECT_EQ(update_planted_into(), std::nullopt);
  EXPECT_THAT(log_text, HasSubstr("planted.py changed while the update ran; the update was undone."));
  expect_the_old_install();
}

}  // namespace
}  // namespace qorvane::extensions::update
