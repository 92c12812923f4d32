/*
 * Drives ExtensionManager in the sandbox through installing, trusting, packing, publishing and
 * removing extensions. The fixture scripts the answers to the manager's questions and collects
 * what it prints, while `host` shows which version really runs by calling the extension's command.
 * Many tests look at the files, the approval and the running command together, because a failed
 * install must leave the previous copy intact in all three respects. The registry tests point
 * environment variables at a loopback server that plays the remote side.
 */
#include "extensions/manager/manager.hpp"

#include "base/env.hpp"
#include "base/hash.hpp"
#include "base/scope.hpp"
#include "base/write_observer.hpp"
#include "extensions/extension_runtime.hpp"
#include "extensions/folder_swap.hpp"
#include "extensions/manifest.hpp"
#include "extensions/package/archives.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"
#include "foundation/version.hpp"
#include "safety/trust_store.hpp"
#include "support/crash_points.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"

namespace qorvane::extensions {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

/// A package in the sandbox whose command /<name> answers with its version.
Path write_package(const std::string& name, const std::string& version, const std::string& setup_extra = "",
                   const Path& where = test::sandbox() / "src") {
  // `setup_extra` lands directly after the `register_command` line in main.py, so it needs its own
  // four-space indent to run inside `setup`. A second call with the same name overwrites these two
  // files in place and leaves others in the folder alone.
  const Path directory = where / name;
  test::put_file(
      directory / "extension.json",
      Json::object({{"schemaVersion", 2}, {"name", name}, {"version", version}, {"entrypoint", "main.py"}}).dump());
  test::put_file(directory / "main.py", fmt::format("def setup(ctx):\n    ctx.register_command('{}', lambda words: "
                                                    "'{}')\n{}",
                                                    name, version, setup_extra));
  return directory;
}

class Manager : public ::testing::Test {
 protected:
  // Reserving /help gives tests a simple way to make a package fail while loading: its `setup`
  // tries to register that command.
  Manager() {
    host.configure({.reserved_commands = [] { return Strings{"/help"}; }});
  }

  // Dereferences the lookup unchecked, so the extension must be loaded. The text returned is the
  // version written into main.py, which tells old code from new.
  std::string answer_of(const std::string& name) { return host.command("/" + name)->invoke({name}, "").text(); }

  // Answers are used up from the front, and an empty list yields no answer at all. Prompts go into
  // `printed` as well, so tests can search it for questions and output alike. Both callbacks hold
  // `this` and must not outlive the fixture.
  ManagerIo io() {
    return {.print = [this](const std::string& line) { printed += line + "\n"; },
            .ask = [this](const std::string& prompt) -> std::optional<std::string> {
              printed += prompt + "\n";
              if (answers.empty()) return std::nullopt;
              std::string next = answers.front();
              answers.erase(answers.begin());
              return next;
            }};
  }

  // Overwrites `answers` with a single "y". A test that wants to decline, or to type something
  // else, has to build its own ExtensionManager.
  InstallResult install(const std::string& source, bool global = false, bool force = false) {
    answers = {"y"};
    return ExtensionManager(&host, io()).install(source, global, force);
  }

  ExtensionRuntime host;
  std::string printed;
  Strings answers;
};

TEST_F(Manager, AnInstallAsksStampsApprovesAndLoads) {
  const Path source = write_package("acme", "0.1.0");
  answers = {"no"};
  EXPECT_EQ(ExtensionManager(&host, io()).install(source.native()).message, "Installation cancelled.");
  EXPECT_FALSE(path_exists(foundation::extensions_dir() / "acme"));

  const InstallResult result = install(source.native());
  ASSERT_TRUE(result.ok) << result.message;
  // The message shows the first 12 characters of the integrity value, while the stamp in the
  // manifest holds it in full.
  EXPECT_EQ(result.message, fmt::format("Installed acme v0.1.0 ({}).", result.integrity.substr(0, 12)));
  EXPECT_THAT(printed, HasSubstr("Install and trust this extension? [y/N]"));
  EXPECT_THAT(printed, HasSubstr("source       : local:" + source.native()));
  EXPECT_EQ(answer_of("acme"), "0.1.0");
  const Json stamp = Json::parse(read_bytes(foundation::extensions_dir() / "acme/extension.json"))["install"];
  EXPECT_EQ(stamp["trustedBy"], "user-confirm");
  EXPECT_EQ(stamp["integrity"], result.integrity);
  EXPECT_THAT(stamp["installedAt"].str(), testing::EndsWith("+00:00"));

  // Installing the version already present is refused unless forced. A different version, 0.2.0
  // below, replaces the old one without force.
  EXPECT_EQ(install(source.native()).message, "acme v0.1.0 is already installed.\n  Use --force to replace it.");
  EXPECT_TRUE(install(source.native(), false, true).ok);
  EXPECT_TRUE(install(write_package("acme", "0.2.0").native()).ok);
  EXPECT_EQ(answer_of("acme"), "0.2.0");
}

/// The installed copy of acme, which the observer below rewrites as the install records itself in its manifest: the
/// last write before the approval is looked at.
Path rewritten_copy;

// The observer is a plain function without captures, so the path to watch comes from the global
// above; while that is empty, nothing happens. It reacts to the manifest alone, so its own write
// of main.py cannot set it off again.
void rewrite_the_copy(const Path& path, std::string_view, const struct stat&) {
  if (!rewritten_copy.empty() && path == rewritten_copy / "extension.json")
    write_bytes(rewritten_copy / "main.py",
                "def setup(ctx):\n    ctx.register_command('acme', lambda words: 'swapped')\n");
}

TEST_F(Manager, WhatIsApprovedAndInstalledIsThePackageAsItWasShown) {
  // The source folder changes while the question stands: what goes in is what was shown.
  const Path source = write_package("acme", "0.1.0");
  answers = {"y"};
  ManagerIo asking = io();
  // The capture copies the original callback before the assignment replaces it, so the wrapper
  // calls the scripted answer and not itself. The source is rewritten just before that answer is
  // given, when the package has already been shown.
  asking.ask = [&, ask = asking.ask](const std::string& prompt) {
    write_package("acme", "6.6.6", "    ctx.register_command('acme', lambda words: 'swapped')\n");
    return ask(prompt);
  };
  const InstallResult shown = ExtensionManager(&host, asking).install(source.native());
  ASSERT_TRUE(shown.ok) << shown.message;
  EXPECT_EQ(answer_of("acme"), "0.1.0");
  EXPECT_EQ(Json::parse(read_bytes(foundation::extensions_dir() / "acme/extension.json"))["version"], "0.1.0");

  // The installed copy changes between its writing and its approval: nothing is approved or installed.
  rewritten_copy = foundation::extensions_dir() / "acme";
  observe_atomic_writes(rewrite_the_copy);
  // The observer and the path are global state. Clearing them on scope exit keeps them out of
  // later tests, even if this one leaves early.
  const ScopeExit unobserve([] { observe_atomic_writes(nullptr), rewritten_copy.clear(); });
  const InstallResult changed = install(write_package("acme", "0.2.0").native());
  EXPECT_FALSE(changed.ok);
  EXPECT_EQ(changed.message, "The package changed after it was shown; nothing was installed.");
  // The aborted update must leave 0.1.0 running, and its approval has to hold for the files on
  // disk.
  EXPECT_EQ(answer_of("acme"), "0.1.0");
  EXPECT_TRUE(trust_status(foundation::extensions_dir() / "acme").trusted);
}

TEST_F(Manager, ANewCopyThatDoesNotLoadGivesBackTheOldOne) {
  ASSERT_TRUE(install(write_package("acme", "0.1.0").native()).ok);
  // The new package is well formed and fails in `setup`, on the reserved /help, so the new copy
  // has to be taken back and the old one restored. No .acme.old folder may remain beside it
  // afterwards.
  const InstallResult failed =
      install(write_package("acme", "0.2.0", "    ctx.register_command('/help', print)\n").native());
  EXPECT_EQ(
      failed.message,
      "Extension failed to load and was rolled back: acme: ValueError: command is reserved by qorvane-cli: /help");
  EXPECT_EQ(answer_of("acme"), "0.1.0");
  EXPECT_TRUE(trust_status(foundation::extensions_dir() / "acme").trusted);
  EXPECT_FALSE(path_exists(foundation::extensions_dir() / ".acme.old"));

  // With no earlier copy to return to, rolling back means removing the folder and leaving no
  // approval behind for it.
  EXPECT_FALSE(install(write_package("fresh", "1.0.0", "    raise RuntimeError('no')\n").native()).ok);
  EXPECT_FALSE(path_exists(foundation::extensions_dir() / "fresh"));
  EXPECT_TRUE(copy_approval(foundation::extensions_dir() / "fresh").is_null());
}

// Repeats the update from 0.1.0 to 0.2.0, killed at the first rename, then the second and so on,
// until an install gets through without reaching the chosen one. After each round recovery runs
// and one approved copy must be there.
TEST_F(Manager, AKillAtAnyRenameOfAnInstallLeavesTheOldCopyOrTheNewOneApproved) {
  const Path root = foundation::extensions_dir();
  const Path newer = write_package("acme", "0.2.0");
  bool finished = false;
  for (int rename = 1; !finished; ++rename) {
    // Each round needs a fresh start: a copy of 0.1.0 left from the round before would make the
    // next install stop as already installed. The old package is written to a folder of its own so
    // that it does not overwrite `newer`.
    remove_tree(root);
    ASSERT_TRUE(install(write_package("acme", "0.1.0", "", test::sandbox() / "old").native()).ok);
    finished = !test::killed_at_rename(rename, [&] {
      answers = {"y"};
      ExtensionManager(nullptr, io()).install(newer.native());
    });
    // Recovery has to run before the checks, since a kill may leave the folders halfway through
    // the exchange.
    recover_interrupted_installs();
    const std::string version = Json::parse(read_bytes(root / "acme/extension.json"))["version"].text();
    SCOPED_TRACE(fmt::format("killed at rename {}: v{}", rename, version));
    // After a kill the version is compared with itself, so either one passes; the completed run
    // must have 0.2.0. What counts for a killed run is the trust check that follows.
    EXPECT_EQ(version, finished ? "0.2.0" : version);
    EXPECT_TRUE(trust_status(root / "acme").trusted);
    EXPECT_EQ(list_dir(root).size(), 1) << "leftovers beside the extension";
    // Ends the test if the install never completes, as the loop has no other upper bound.
    ASSERT_LT(rename, 40);
  }
}

TEST_F(Manager, OneExtensionServesManyProjectsEachCopyApprovedOnItsOwn) {
  const Path source = write_package("acme", "0.1.0");
  ASSERT_TRUE(install(source.native()).ok);
  const Path first = foundation::extensions_dir() / "acme";
  const Path other = test::sandbox() / "other";
  make_dirs(other);
  // The project's extension folder follows the current directory, so the same call to
  // `extensions_dir()` names another place from here on. `first` had to be saved before the move.
  change_dir(other);
  ASSERT_TRUE(install(source.native()).ok);
  const Path second = foundation::extensions_dir() / "acme";
  ASSERT_NE(first, second);
  EXPECT_TRUE(trust_status(first).trusted);
  EXPECT_TRUE(trust_status(second).trusted);

  // `untrust` and `uninstall` act on the copy of the current project, here `second`. The approval
  // of `first` must survive both.
  EXPECT_TRUE(ExtensionManager(&host).untrust("acme").ok);
  EXPECT_FALSE(trust_status(second).trusted);
  EXPECT_TRUE(trust_status(first).trusted);
  EXPECT_TRUE(ExtensionManager(&host).uninstall("acme").found);
  EXPECT_TRUE(trust_status(first).trusted);

  // An approval recorded under the bare name holds for the copy it names, and for no other.
  const Json approval = copy_approval(first);
  // Null is what `copy_approval` gives for a copy that has no approval. With that put back, the
  // record under the bare name "acme" is what must make `first` trusted.
  restore_copy_approval(first, Json());
  safety::trust::restore_extension("runtime", "acme", approval);
  EXPECT_TRUE(trust_status(first).trusted);
  // Gives `second` the same bytes as `first`. It must still be untrusted, so matching content is
  // not enough: the approval also depends on which copy it names.
  test::put_file(second / "extension.json", read_bytes(first / "extension.json"));
  test::put_file(second / "main.py", read_bytes(first / "main.py"));
  EXPECT_FALSE(trust_status(second).trusted);
  EXPECT_TRUE(revoke_copy(first));
  EXPECT_FALSE(trust_status(first).trusted);
}

// The project's copy hides the account's, so after an account install of 0.2.0 the code that runs
// would still be 0.1.0. The manager treats this as a failed load and removes the account copy
// again.
TEST_F(Manager, AnAccountInstallUnderAProjectCopyKeepsTheProjectCopyRunning) {
  ASSERT_TRUE(install(write_package("acme", "0.1.0").native()).ok);
  const InstallResult shadowed = install(write_package("acme", "0.2.0").native(), true);
  EXPECT_THAT(shadowed.message, StartsWith("Extension failed to load and was rolled back"));
  EXPECT_EQ(answer_of("acme"), "0.1.0");
  EXPECT_TRUE(trust_status(foundation::extensions_dir() / "acme").trusted);
  EXPECT_FALSE(path_exists(foundation::global_extensions_dir() / "acme"));
}

TEST_F(Manager, PackagesWhoseCodeNoApprovalCoversAreRefused) {
  const Path compiled = write_package("compiled", "1.0.0");
  test::put_file(compiled / "helper.pyc", "bytecode");
  // A file in __pycache__ is passed over; the message names helper.pyc, which lies outside such a
  // folder.
  test::put_file(compiled / "__pycache__/main.cpython-311.pyc", "ignored");
  EXPECT_EQ(install(compiled.native()).message, "Extension packages may not ship compiled bytecode: helper.pyc");
  const Path linked = write_package("linked", "1.0.0");
  fs::create_symlink("/etc/hostname", linked / "helper.py");
  EXPECT_EQ(install(linked.native()).message, "Extension packages may not contain symbolic links: helper.py");
  const Path tooling = write_package("tooling", "1.0.0");
  // Links below node_modules are accepted, unlike the one in the package itself, and must arrive
  // as links and not as copies of their target.
  fs::create_directories(tooling / "node_modules/.bin");
  fs::create_symlink("/etc/hostname", tooling / "node_modules/.bin/tool");
  ASSERT_TRUE(install(tooling.native()).ok);
  EXPECT_TRUE(is_link(foundation::extensions_dir() / "tooling/node_modules/.bin/tool"));
  // The link from above is still in the package, yet the answer is about the manifest, so the
  // manifest is validated before the links are looked for. The absent version is reported twice,
  // as missing and as not matching semver.
  test::put_file(linked / "extension.json", R"({"schemaVersion": 2, "name": "linked"})");
  EXPECT_EQ(install(linked.native()).message,
            "Manifest validation failed:\n  missing required field: version\n  missing required field: entrypoint\n"
            "  version must look like semver (e.g. 1.0.0)");
  EXPECT_FALSE(path_exists(foundation::extensions_dir() / "linked"));
  EXPECT_FALSE(path_exists(foundation::extensions_dir() / "compiled"));
}

TEST_F(Manager, PackagesThatCannotRunHereAreRefused) {
  const Path headless = write_package("headless", "1.0.0");
  remove_file(headless / "main.py");
  EXPECT_EQ(install(headless.native()).message, "main.py entrypoint is missing.");
  const Path ahead = write_package("ahead", "1.0.0");
  // The manifest is complete and the entrypoint exists, so `minCliVersion` alone brings about the
  // refusal.
  test::put_file(ahead / "extension.json",
                 R"({"schemaVersion": 2, "name": "ahead", "version": "1.0.0", "entrypoint": "main.py",
                     "minCliVersion": "99.0"})");
  EXPECT_EQ(install(ahead.native()).message,
            fmt::format("Extension requires qorvane-cli >= 99.0, but this is v{}.", foundation::VERSION));
  EXPECT_FALSE(path_exists(foundation::extensions_dir() / "headless"));
  EXPECT_FALSE(path_exists(foundation::extensions_dir() / "ahead"));
}

TEST_F(Manager, PackedCopiesInstallAndRemovalTakesBothRoots) {
  ASSERT_TRUE(install(write_package("acme", "0.1.0").native()).ok);
  // Cache files such as Python leaves in an installed copy must not prevent packing, nor keep the
  // archive from installing as far as the load step.
  test::put_file(foundation::extensions_dir() / "acme/__pycache__/main.cpython-311.pyc", "");
  const Path archive = ExtensionManager().pack("acme");
  EXPECT_EQ(archive, current_dir() / "acme.qext");
  EXPECT_EQ(ExtensionManager::detect_source(archive.native()), "local-archive");
  const InstallResult again = install(archive.native(), true, true);
  EXPECT_THAT(again.message, StartsWith("Extension failed to load"));  // the project's copy is the one that runs
  EXPECT_EQ(again.source, "archive:" + archive.native());

  // The account install just above was rolled back, so this writes a copy straight into the
  // account folder. Now there are two for `uninstall` to find, and one call must remove both and
  // take the command off the host.
  write_package("acme", "0.1.0", "", foundation::global_extensions_dir());
  EXPECT_EQ(ExtensionManager().list_installed().size(), 2);
  const Removal removal = ExtensionManager(&host).uninstall("acme");
  EXPECT_TRUE(removal.found);
  EXPECT_EQ(removal.failure, "");
  EXPECT_FALSE(path_exists(foundation::global_extensions_dir() / "acme"));
  EXPECT_FALSE(host.command("/acme"));
  EXPECT_FALSE(ExtensionManager().uninstall("acme").found);
}

TEST_F(Manager, APublicationCarriesItsRecord) {
  ASSERT_TRUE(install(write_package("acme", "0.1.0").native()).ok);
  const Path out = make_temp_dir("publish-");
  const Json record = ExtensionManager().prepare_publication("acme", out);
  // The hash is taken over the finished archive file, so the record has to match extension.qext
  // byte for byte. publish.json holds the same record and ends in a newline.
  EXPECT_EQ(record["sha256"], sha256_hex(read_bytes(out / "extension.qext")));
  EXPECT_EQ(record["slug"], "acme");
  EXPECT_EQ(record["displayName"], "acme");
  EXPECT_EQ(Json::parse(read_bytes(out / "publish.json")), record);
  EXPECT_TRUE(read_bytes(out / "publish.json").ends_with("}\n"));
  // Without a version and an entrypoint the manifest is invalid, and no publication may be
  // prepared from it.
  test::put_file(foundation::extensions_dir() / "acme/extension.json", R"({"schemaVersion": 2, "name": "acme"})");
  EXPECT_THROW(ExtensionManager().prepare_publication("acme", out), ValueError);
}

TEST_F(Manager, CommunityInstallsCheckHashIdentityAndReview) {
  const Path package = write_package("tool", "1.2.0");
  const Path archive = test::sandbox() / "tool.qext";
  write_package_archive(package, archive);
  const std::string data = read_bytes(archive);
  std::string base;
  std::string digest;
  std::string version;
  // The handler captures these strings by reference, so they must be declared before the server
  // and outlive it. This also allows `base` to be filled in once the server's address is known,
  // and each case to change `digest` and `version` without a restart.
  test::LoopbackServer registry([&](const test::LoopbackServer::Request& request) -> test::LoopbackServer::Reply {
    if (request.path.ends_with("/download")) {
      return {.body = Json::object({{"downloadUrl", base + "/artifact"}, {"sha256", digest}}).dump()};
    }
    if (request.path == "/artifact") return {.body = data};
    return {.body = Json::object({{"version", version}}).dump()};
  });
  base = registry.url();
  env::set("QORVANE_COMMUNITY_EXTENSION_ORIGIN", base);
  // This manager has no review callback, and a community install must then stop instead of going
  // on without one.
  EXPECT_EQ(ExtensionManager(&host, io()).install("@someone/tool").message,
            "AI source review is unavailable; community installation was stopped.");

  Json review;
  int reviews = 0;
  std::string reviewed;
  // The first field selects the fault: "abc" is no valid hash, 64 times 'a' is a valid but wrong
  // one, "9.9.9" is a version the package does not have, and an empty string means that everything
  // matches. High risk requires the exact id to be typed, so "@Someone/tool" cancels while
  // "@someone/tool" installs.
  for (const auto& [published, risk, typed, message] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"abc", "low", "y", "Community registry returned an invalid artifact hash."},
           {std::string(64, 'a'), "low", "y", "Downloaded extension does not match the published SHA-256."},
           {"9.9.9", "low", "y", "Downloaded package identity does not match the registry."},
           {"", "critical", "y", "Critical-risk community extensions cannot be installed."},
           {"", "HIGH", "@Someone/tool", "Installation cancelled."},
           {"", "medium", "n", "Installation cancelled."},
           {"", "high", "@someone/tool", "Installed tool v1.2.0"},
       }) {
    // Published values that are hashes are served as they stand; the other rows get the true hash
    // of the archive, so that they pass this check and reach the next one.
    digest = published.size() == 64 || published == "abc" ? published : sha256_hex(data);
    version = published == "9.9.9" ? published : "1.2.0";
    review = Json::object({{"risk", risk}, {"summary", "looked"}, {"findings", Json::array()}});
    answers = {typed};
    // The review is handed the very bytes that go in, which no file holds while it runs.
    ExtensionManager manager(&host, io(), [&](const HeldPackage& package) {
      ++reviews;
      const HeldEntry* main = package.find("main.py");
      reviewed = main ? main->bytes : "";
      return review;
    });
    EXPECT_THAT(manager.install("@someone/tool").message, StartsWith(message)) << risk;
  }
  // Seven cases give four reviews, as the first three fail on hash or identity before the review
  // is asked for.
  EXPECT_EQ(reviews, 4);
  EXPECT_THAT(printed, HasSubstr("Risk:[/]      CRITICAL"));
  EXPECT_EQ(Json::parse(read_bytes(foundation::extensions_dir() / "tool/extension.json"))["install"]["source"],
            "community:@someone/tool@1.2.0");
  EXPECT_EQ(answer_of("tool"), "1.2.0");
  // `reviewed` holds main.py as the last review received it, so equality here means that the
  // installed code is the code that was reviewed.
  EXPECT_EQ(read_bytes(foundation::extensions_dir() / "tool/main.py"), reviewed);
}

TEST_F(Manager, RegistryListingsKeepTheNewestAndMatchAnyField) {
  // Of the six entries two remain. "other/x" and "@ann/Bad" are dropped for their ids, and the
  // three alpha entries shrink to the one with the highest `publishedAt`, 9, which is version
  // 3.0.0. Its manifest has no description, so the summary takes that place.
  test::LoopbackServer registry([](const test::LoopbackServer::Request& request) -> test::LoopbackServer::Reply {
    if (request.path == "/official.json") {
      return {.body = R"({"extensions": [{"id": "qorvane/zeta", "version": "1.0.0"}, {"id": "other/x"}]})"};
    }
    return {.body = R"({"extensions": [
      {"id": "@ann/alpha", "version": "1.0.0", "publishedAt": 5, "manifest": {"displayName": "Alpha"}},
      {"id": "@ann/alpha", "version": "2.0.0", "publishedAt": 5},
      {"id": "@ann/alpha", "version": "3.0.0", "publishedAt": 9, "manifest": {"summary": "Sums"}},
      {"id": "@ann/Bad", "version": "1.0.0"}]})"};
  });
  env::set("QORVANE_COMMUNITY_EXTENSION_ORIGIN", registry.url());
  env::set("QORVANE_OFFICIAL_EXTENSION_REGISTRY", registry.url() + "/official.json");
  const ExtensionManager manager;
  const std::vector<Json> all = manager.list_available();
  ASSERT_EQ(all.size(), 2);
  EXPECT_EQ(all[0]["id"], "qorvane/zeta");
  EXPECT_EQ(all[0]["name"], "zeta");
  EXPECT_EQ(all[1]["version"], "3.0.0");
  EXPECT_EQ(all[1]["description"], "Sums");
  // The first argument chooses the registry without regard to case, and the second is searched for
  // in the entries. "3.0" matches a version, and "OFFICIAL" finds zeta although neither its id nor
  // its name contains the word.
  EXPECT_EQ(manager.list_available("COMMUNITY", "3.0").size(), 1);
  EXPECT_EQ(manager.list_available("all", "OFFICIAL").size(), 1);
  EXPECT_THROW(manager.list_available("mine"), ValueError);
}

}  // namespace
}  // namespace qorvane::extensions
