/*
 * Takes candidates through the lab's life cycle: a branch is created, files are drafted on it, the
 * candidate is activated, and a rollback or a profile switch changes what is live. The checks look
 * at the returned messages, the files on disk, the active profile and the trust records, since
 * these have to agree after each step. Most activations pass true as the last argument, which lets
 * a draft through without a recorded passing test. Tests that need a loaded extension hand in a
 * runtime, and the others pass nullptr.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "extensions/extension_runtime.hpp"
#include "extensions/manifest.hpp"
#include "labs/evolution/activation.hpp"
#include "labs/evolution/runner.hpp"
#include "labs/evolution/store.hpp"
#include "safety/trust_store.hpp"
#include "support/crash_points.hpp"
#include "support/sandbox.hpp"

namespace qorvane::labs::evolution {
namespace {

Json file(std::string path, std::string content) {
  return Json::object({{"path", std::move(path)}, {"content", std::move(content)}});
}

// The order matters to callers: extension.json is item 0 and main.py is item 1, and tests replace
// them by position. The greeting ends up inside main.py, so two versions differ in content and can
// be told apart on disk.
Json extension_files(std::string_view greeting = "hi") {
  return Json::array(
      {file("extension.json", R"({"schemaVersion": 1, "name": "hello", "version": "0.1.0"})"),
       file("main.py",
            fmt::format("def setup(ctx):\n    ctx.register_command('/hello', lambda w: '{}')\n", greeting))});
}

Json draft(Json files, std::string name = "hello", std::string type = "extension") {
  // Each draft gets a branch of its own, so two drafts with the same name are linked by that name
  // and not by a shared branch.
  const Json branch = create_branch("a hello command");
  return draft_candidate({.branch_id = branch["id"].str(),
                          .title = "Hello",
                          .target_type = type,
                          .name = name,
                          .files = std::move(files)});
}

// Turns the expected ValueError into its text. Another kind of exception escapes and fails the
// test, and an action that does not throw gives an empty string, which matches none of the
// expected messages.
std::string refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const ValueError& error) {
    return error.what();
  }
  return {};
}

TEST(EvolutionStore, GuessesTheIntentOfAnIdea) {
  // The word prefix contains fix, and the first row pins that such an idea counts as a repair
  // although it asks for an addition. An idea that suggests neither repair nor improvement is a
  // creation.
  for (const auto& [idea, intent] : std::vector<std::pair<std::string, std::string>>{
           {"add a prefix option", "REPAIR"}, {"optimize start-up", "IMPROVE"}, {"a weather command", "CREATE"}}) {
    EXPECT_EQ(create_branch(idea)["intent"].text(), intent) << idea;
  }
  EXPECT_EQ(create_branch("")["description"].text(), "Create a useful project extension");
}

TEST(EvolutionStore, RefusesUnsafeNamesAndPathsBeforeWritingAnything) {
  // A real branch is made first, so the refusals below can come only from the name or the path and
  // not from a missing branch.
  const std::string branch = create_branch("x")["id"].str();
  for (const auto& [name, path, expected] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"../x", "main.py", "invalid extension/candidate name"},
           {".hidden", "main.py", "invalid extension/candidate name"},
           {"ok", "/abs", "invalid candidate file path: /abs"},
           {"ok", "a/../b", "invalid candidate file path: a/../b"}}) {
    EXPECT_EQ(
        refusal([&] {
          draft_candidate(
              {.branch_id = branch, .target_type = "extension", .name = name, .files = Json::array({file(path, "x")})});
        }),
        expected);
  }
  // After four refused drafts the list is still empty, which shows that the checks run before a
  // candidate is stored.
  EXPECT_TRUE(list_candidates().empty());
  // A branch id that climbs out of the directory is treated as one that does not exist: reading it
  // gives null, and selecting it reports not found.
  EXPECT_TRUE(read_branch("../branch").is_null());
  EXPECT_EQ(set_active_branch("../branch").message, "Evolution branch ../branch not found.");
}

TEST(EvolutionStore, TheStaticCheckNamesEveryFault) {
  // The name is fixed to hello, so a manifest fault below comes from the file contents and not
  // from the caller.
  const auto errors = [](Json files, std::string type = "extension") {
    return static_check(Json::object({{"target_type", type}, {"name", "hello"}, {"files", std::move(files)}})).errors;
  };
  EXPECT_EQ(errors(Json::array()), Strings{"candidate has no files"});
  EXPECT_EQ(errors(Json::array({file("main.py", "def setup(ctx): pass\n")})),
            Strings{"extension candidate is missing extension.json"});
  EXPECT_EQ(errors(Json::array({file("commands.py", "x = 1\n"), file("tests.py", "")}), "commands"),
            Strings{"commands candidate must contain only commands.py"});
  // Two faults are planted in different files: a manifest with schemaVersion 2 and no version, and
  // a Python file that does not parse. Both must be reported, so the check may not stop at the
  // first one.
  Json files = extension_files();
  files.mutable_items()[0] = file("extension.json", R"({"schemaVersion": 2, "name": "hello"})");
  files.push_back(file("lib/x.py", "def broken(:\n"));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(errors(files), (Strings{"extension.json fields do not match candidate", "lib/x.py:1: invalid syntax"}));
}

TEST(EvolutionStore, ATestHoldsForTheCandidatesCodeNotItsTitle) {
  Json candidate = draft(extension_files());
  const std::string digest = candidate_digest(candidate);
  // A passing run counts only while its digest equals the digest of the candidate's present files.
  // Changing the title leaves the digest alone, but changing main.py makes the recorded run stale.
  candidate.slot("test_runs").push_back(Json::object({{"passed", true}, {"candidate_sha256", digest}}));
  EXPECT_TRUE(has_current_pass(candidate));
  candidate.set("title", "Another title");
  EXPECT_EQ(candidate_digest(candidate), digest);
  candidate.slot("files").mutable_items()[1].set("content", "def setup(ctx): pass \n");
  EXPECT_FALSE(has_current_pass(candidate));
  // Activation gets an id, and the edits above were made to the local value without a call to
  // write_candidate. Without the third argument a candidate that lacks a passing run is refused.
  EXPECT_EQ(activate_candidate(candidate["id"].str(), nullptr).message,
            "Candidate needs a passing test for its current SHA-256.");
}

TEST(EvolutionStore, ProfilesAlwaysIncludeTheDefault) {
  ASSERT_EQ(list_profiles().size(), 1u);
  EXPECT_EQ(list_profiles()[0]["name"].text(), "default");
  EXPECT_TRUE(list_profiles()[0]["active"].truthy());
  const Json candidate = draft(extension_files());
  // The candidate is only a draft here, so a profile can be created before its candidates are
  // tested. The requirement for a passing run comes at the switch, as a later test shows.
  EXPECT_TRUE(create_profile("mine", {candidate["id"].str()}));
  EXPECT_EQ(create_profile("mine", {}).message, "Profile mine already exists.");
  EXPECT_EQ(create_profile("../mine", {}).message, "invalid profile name");
}

TEST(EvolutionActivation, ActivationAndRollbackRestoreOnlyWhatThisAccountApproved) {
  const Json first = draft(extension_files("one"));
  ASSERT_TRUE(activate_candidate(first["id"].str(), nullptr, true));
  const Path live = extensions_dir() / "hello";
  EXPECT_TRUE(extensions::trust_status(live).trusted);
  const Json second = draft(extension_files("two"));
  ASSERT_TRUE(activate_candidate(second["id"].str(), nullptr, true));
  EXPECT_EQ(read_candidate(first["id"].str())["status"].text(), "SUPERSEDED");
  EXPECT_EQ(get_active_profile()["extensions"]["hello"].text(), second["id"].text());

  // A torn line costs nothing but itself.
  append_bytes(history_file(), "{torn\n");
  // The history is walked back one change at a time. The first rollback replaces version two with
  // version one, the second removes the directory because nothing was there before version one,
  // and the third finds no change left.
  ASSERT_TRUE(rollback(nullptr));
  EXPECT_TRUE(contains(read_bytes(live / "main.py"), "'one'"));
  EXPECT_TRUE(extensions::trust_status(live).trusted) << "the earlier copy comes back with its approval";
  ASSERT_TRUE(rollback(nullptr));
  EXPECT_FALSE(path_exists(live));
  EXPECT_EQ(rollback(nullptr).message, "No Evolution Lab change to roll back.");
}

TEST(EvolutionActivation, AVersionThatFailsToLoadGivesWayToTheEarlierOne) {
  extensions::ExtensionRuntime runtime;
  runtime.configure({});
  const Json first = draft(extension_files("one"));
  ASSERT_TRUE(activate_candidate(first["id"].str(), &runtime, true));
  ASSERT_TRUE(runtime.command("/hello"));
  Json broken = extension_files();
  // This code is valid Python and raises only when setup runs, so the failure comes while loading
  // and after the earlier version has been replaced. The candidate keeps the name hello, which
  // makes it compete with the version already loaded.
  broken.mutable_items()[1].set("content", "def setup(ctx):\n    raise RuntimeError('no weather today')\n");
  const Outcome refused = activate_candidate(draft(broken)["id"].str(), &runtime, true);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(refused.message.starts_with("Activation rolled back: ")) << refused.message;
  EXPECT_TRUE(contains(refused.message, "no weather today")) << refused.message;
  EXPECT_TRUE(runtime.command("/hello")) << "the earlier version is loaded again";
  // The profile must name the first candidate again, or it would disagree with the files and the
  // command that were restored.
  EXPECT_EQ(get_active_profile()["extensions"]["hello"].text(), first["id"].text());
}

TEST(EvolutionActivation, ABackupOutsideTheLabOrOfAnUnsafeNameIsMissing) {
  const Path elsewhere = test::put_file("elsewhere/hello/main.py", "def setup(ctx): pass\n").parent_path();
  // Each row breaks one rule. The first has a good name and an existing backup that lies outside
  // the backups directory, and the second has a backup inside it but a name that climbs out of the
  // target directory.
  for (const auto& [name, backup] : std::vector<std::pair<std::string, std::string>>{
           {"hello", elsewhere.native()}, {"../../x", (backups_dir() / "backup-1").native()}}) {
    // The history is emptied for each row, so the rollback sees only the entry written below.
    remove_file(history_file());
    // The directory has to exist for the second row, otherwise a backup that really is missing
    // would give the same message and the name would go untested.
    make_dirs(backups_dir() / "backup-1");
    append_bytes(
        history_file(),
        Json::object(
            {{"id", "e1"}, {"action", "activate"}, {"target_type", "extension"}, {"name", name}, {"backup", backup}})
                .dump() +
            "\n");
    EXPECT_EQ(rollback(nullptr).message, "Evolution backup is missing.") << name;
  }
  // The outside directory must be left in place, because a rollback that accepted it could have
  // moved or consumed it.
  EXPECT_TRUE(path_exists(elsewhere / "main.py"));
}

TEST(EvolutionActivation, AProfileSwitchNeedsARunThatPassedHereNotJustOneOnRecord) {
  Json candidate = draft(extension_files());
  const std::string id = candidate["id"].str();
  candidate.slot("test_runs")
      .push_back(Json::object({{"passed", true}, {"candidate_sha256", candidate_digest(candidate)}}));
  // The switch looks the candidate up by id, so the added run has to be stored first. Even then
  // the stored run is not enough, because it is only a claim inside the candidate's own record.
  write_candidate(candidate);
  ASSERT_TRUE(create_profile("cloned", {id}));
  EXPECT_EQ(switch_profile("cloned", nullptr).message, "Profile candidate is missing a current passing test: " + id);
  EXPECT_FALSE(path_exists(extensions_dir() / "hello"));
  // The separate record under the passed key and the candidate's digest is what makes the same
  // switch succeed. Nothing else changes between the two calls.
  remember("passed:" + candidate_digest(candidate), true);
  EXPECT_TRUE(switch_profile("cloned", nullptr));
  EXPECT_TRUE(path_exists(extensions_dir() / "hello" / "main.py"));
  EXPECT_EQ(get_active_profile()["name"].text(), "cloned");
}

TEST(EvolutionActivation, ALegacyFileIsApprovedAsTheLabWroteItNotAsItIsAMomentLater) {
  const Path commands = legacy_target("commands");
  const std::string written = "def handle_extra_command(*a):\n    return 'new'\n";
  const Json candidate = draft(Json::array({file("commands.py", written)}), "commands", "commands");
  // The file is the project's: another process rewrites it as soon as it is in place.
  test::after_renames([&](const char* to) {
    if (Path(to) == commands) write_bytes(commands, "def handle_extra_command(*a):\n    return 'swapped'\n");
  });
  // The result is stored first so that the hook can be removed before the assertion. A failed
  // ASSERT leaves the test at once, and the hook would stay behind with a reference to a local
  // that is gone.
  const bool activated = bool(activate_candidate(candidate["id"].str(), nullptr, true));
  test::after_renames({});
  ASSERT_TRUE(activated);
  // The approval belongs to the text the lab wrote. The swapped content at the same path is not
  // allowed to run, and writing the original text back makes it allowed again without a new
  // approval.
  EXPECT_FALSE(safety::trust::is_execution_allowed(commands).allowed);
  write_bytes(commands, written);
  EXPECT_TRUE(safety::trust::is_execution_allowed(commands).allowed);
}

TEST(EvolutionActivation, ALegacyFileComesBackUnapprovedWhenItWasNotApproved) {
  const Path commands = legacy_target("commands");
  // The old file is put down without being approved. Rollback has to bring back its text and that
  // state too, and must not pass on the approval the new version received.
  test::put_file(commands, "def handle_extra_command(*a):\n    return 'old'\n");
  const Json candidate = draft(Json::array({file("commands.py", "def handle_extra_command(*a):\n    return 'new'\n")}),
                               "commands", "commands");
  ASSERT_TRUE(activate_candidate(candidate["id"].str(), nullptr, true));
  EXPECT_TRUE(safety::trust::is_execution_allowed(commands).allowed);
  ASSERT_TRUE(rollback(nullptr));
  EXPECT_TRUE(contains(read_bytes(commands), "'old'"));
  EXPECT_FALSE(safety::trust::is_execution_allowed(commands).allowed);
}

}  // namespace
}  // namespace qorvane::labs::evolution
