/*
 * Exercises the guard that restores watched files when a model's call changes them in a way that
 * widens what is allowed. The fixture starts the guard over a sandboxed home, and most cases
 * follow one path: open a ModelCall, change a store directly on disk, finish the call, then
 * compare the returned put-backs with the files. Whose change it was depends on state the cases
 * set: an open call, the pids in alive_, a person's command or an approval. Content that a case
 * expects back must have been seen before its call opens, by start(), a look() or an earlier
 * finished call.
 */
#include "safety/store_guard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/env.hpp"
#include "base/event.hpp"
#include "base/fd.hpp"
#include "base/locked.hpp"
#include "base/text.hpp"
#include "base/write_observer.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "safety/guarded_stores.hpp"
#include "safety/runtime_state.hpp"
#include "support/sandbox.hpp"

namespace qorvane::safety::store_guard {
namespace {

using test::put_file;

// One row of the table below: a store's name, its content before and after, and the verdict
// expected for that step. The direction matters, so swapping before and after makes a different
// case.
struct Tightening {
  std::string_view store;
  std::string_view before;
  std::string_view after;
  // False also covers a change that cannot be shown to narrow, such as a policy that no longer
  // parses or an approved hash replaced by another.
  bool tightens;
};

TEST(StoreGuard, OnlyANarrowingChangeCountsAsTightening) {
  // What narrows depends on the key: a longer deny list tightens, while a longer allowedRoots
  // loosens. Going from ["/a"] to ["/a", "/"] therefore expects false, though the deny row that
  // grows from one entry to two expects true.
  const Tightening cases[] = {
      {"policy.json", R"({"mode": "audit"})", R"({"mode": "enforce"})", true},
      {"policy.json", R"({"mode": "audit"})", R"({"mode": "disabled"})", false},
      {"policy.json", R"({"mode": "enforce"})", R"({"mode": "Enforce"})", false},  // read as audit
      {"policy.json", R"({"deny": ["a"]})", R"({"deny": ["a", "b"]})", true},
      {"policy.json", R"({"deny": ["a", "b"]})", R"({"deny": ["b"]})", false},
      {"policy.json", R"({"allowedRoots": ["/a", "/b"]})", R"({"allowedRoots": ["/a"]})", true},
      {"policy.json", R"({"allowedRoots": ["/a"]})", R"({"allowedRoots": ["/a", "/"]})", false},
      {"policy.json", R"({"blockSudo": true})", R"({"blockSudo": false})", false},
      {"policy.json", R"({"mode": "audit"})", R"({"mode": "audit", "directModelHosts": ["a.example"]})", true},
      {"policy.json", R"({"mode": "audit"})", R"({"mode": "audit", "_org_policy": true})", false},
      {"policy.json", R"({"mode": "enforce"})", "not json", false},
      {"trust.json", R"({"files": {"/a": {"sha256": "1"}, "/b": {"sha256": "2"}}})",
       R"({"files": {"/a": {"sha256": "1"}}})", true},
      {"trust.json", R"({"files": {"/a": {"sha256": "1"}}})", R"({"files": {"/a": {"sha256": "3"}}})", false},
      {"trust.json", R"({"projects": {}})", "", true},  // a missing store approves nothing
      {"private-files.json", "", R"({"version": 1, "rules": [
          {"path": "/s", "hidden": true, "noRead": true, "noWrite": true}]})",
       true},
      {"private-files.json", R"({"version": 1, "rules": [
          {"path": "/s", "hidden": false, "noRead": true, "noWrite": false}]})",
       R"({"version": 1, "rules": [
          {"path": "/s", "hidden": true, "noRead": true, "noWrite": false}]})",
       true},
      {"private-files.json", R"({"version": 1, "rules": [
          {"path": "/s", "hidden": true, "noRead": true, "noWrite": true}]})",
       R"({"version": 1, "rules": []})", false},
      {"private-files.json", R"({"version": 1, "rules": []})", R"({"version": 2})", true},  // refuses everything
      {"private-files.json", R"({"version": 1, "rules": [
          {"path": "/s", "hidden": true, "noRead": true, "noWrite": true}]})",
       "", false},
      {"backends.json", R"({"active": "a"})", R"({})", false},
  };
  // The rows have no names, so a failure prints the store and both contents. EXPECT lets the
  // remaining rows run after one fails.
  for (const Tightening& each : cases) {
    EXPECT_EQ(only_tightens(each.store, each.before, each.after), each.tightens)
        << each.store << ": " << each.before << " -> " << each.after;
  }
}

/// The guard as the program starts it, with the model's processes as a test sets them.
class Guarded : public ::testing::Test {
 protected:
  void SetUp() override {
    keep_off_the_accounts_schedulers();
    policy_ = put_file(foundation::active_home() / "policy.json", R"({"mode": "audit"})");
    backends_ = put_file(foundation::active_home() / "backends.json", R"({"active": "default"})");
    start(
        [this] {
          // The hook is copied out first, so the lock on listing_ is released before it runs. It
          // also runs before alive_ is read, so whatever it changes on disk happens before the
          // guard has its answer.
          if (const std::function<void()> listing = *listing_.lock()) listing();
          return *alive_.lock();
        },
        [this](const PutBack& done) {
          // The entry is stored before the event is set, so a case woken by heard_ finds it in
          // told_.
          told_.lock()->push_back(done);
          heard_.set();
        },
        listings());
  }
  // SetUp calls this on the complete object, so an override in a derived fixture takes effect
  // before the guard starts.
  virtual Listings listings() const { return Listings::now; }

  /// The at queue and the crontab are the account's, shared with every other run on the machine: a job that one adds
  /// while a call is open here would be put back here too, and taken out of that run's way. These stand-ins list none
  /// and change none.
  static void keep_off_the_accounts_schedulers() {
    const Path programs = test::sandbox() / "schedulers";
    using Program = std::pair<const char*, int>;  // its name, and the status it ends with
    // With status 0 and no output, atq reports an empty queue. The other three fail, so no job can
    // be added, removed or read through them.
    for (const auto& [name, status] :
         {Program{"atq", 0}, Program{"at", 1}, Program{"atrm", 1}, Program{"crontab", 1}}) {
      ::chmod(put_file(programs / name, "#!/bin/sh\nexit " + std::to_string(status) + "\n").c_str(), 0755);
    }
    // The folder goes in front, so these names are found before the system's own. The rest of PATH
    // is kept because later cases need programs such as git to be found there.
    env::set("PATH", programs.native() + ":" + env::get("PATH"));
  }

  /// Changes a file as another process would: in place, and never through the program's own writes.
  static void edit_in_place(const Path& path, std::string_view content) { write_bytes(path, content); }

  // Holds {"mode": "audit"} when a case begins; changing it to disabled is the widening step that
  // most cases use.
  Path policy_;
  Path backends_;
  // The pids the guard is told still run for the model. It starts empty, so a change made outside
  // a call counts as the person's unless a case fills it. It is locked, like told_, because the
  // guard can call back while a case merely waits.
  Locked<std::vector<pid_t>> alive_;
  // Collects what the callback is told, apart from what finish() returns. The two can differ: a
  // change found between calls is told here at once and returned by a later call.
  Locked<std::vector<PutBack>> told_;
  Event heard_;  ///< set with each put-back told
  /// Run as the model's processes are listed, as whatever a process does at that moment.
  Locked<std::function<void()>> listing_;
};

TEST_F(Guarded, AWideningChangeDuringACallIsPutBackAndItsCopyKept) {
  ModelCall call;
  edit_in_place(policy_, R"({"mode": "disabled"})");
  // The rename puts a different file under the store's name, while the edit above keeps the file
  // and changes its bytes. Both kinds of change have to be noticed.
  rename_path(put_file("planted.json", R"({"active": "mine"})"), backends_);
  const std::vector<PutBack> put_back = call.finish();

  // An assertion rather than an expectation, since the lines below index the list. They also rely
  // on policy.json coming first, although backends.json was changed too and sorts before it by
  // name.
  ASSERT_EQ(put_back.size(), 2U);
  EXPECT_EQ(read_bytes(policy_), R"({"mode": "audit"})");
  EXPECT_EQ(read_bytes(backends_), R"({"active": "default"})");
  EXPECT_EQ(blocked_text(put_back[0]),
            "BLOCKED: the command changed policy.json, a store that decides what the agent may run without asking; it "
            "was put back.");
  // The refused content is kept as well as undone, so a person whose change was taken for the
  // model's can still recover it.
  EXPECT_EQ(read_bytes(*put_back[0].changed_copy), R"({"mode": "disabled"})");
  EXPECT_EQ(read_bytes(*put_back[1].changed_copy), R"({"active": "mine"})");
  // A single file's copy lies in the same folder as its store. The folder store in a later case
  // has its copy elsewhere.
  EXPECT_EQ(put_back[0].changed_copy->parent_path(), policy_.parent_path());
  EXPECT_EQ(told_.lock()->size(), 2U);
}

TEST_F(Guarded, TheModesOfTheProjectTheProgramHasMovedToAreGuarded) {
  make_dirs("elsewhere");
  const Path elsewhere = real_path("elsewhere");
  const Path modes = put_file(elsewhere / ".qorvane/modes.json", R"({"modes": {}})");
  // A call is closed in the first project before the move, so the guard already runs with one
  // project when the current folder changes under it.
  ModelCall().finish();
  change_dir(elsewhere);
  ModelCall().finish();  // the first look there learns the file
  ModelCall call;
  edit_in_place(modes, R"({"modes": {"open": {"tools": ["*"]}}})");
  const std::vector<PutBack> put_back = call.finish();
  ASSERT_EQ(put_back.size(), 1U);
  // The name is relative to the project, unlike the bare policy.json reported for a store in the
  // active home.
  EXPECT_EQ(put_back[0].name, ".qorvane/modes.json");
  EXPECT_EQ(read_bytes(modes), R"({"modes": {}})");
}

// A reader thread polls the path without pause while the store is put back again and again. A
// put-back that removed the file before writing the old content would leave a gap, and the reader
// would count it.
TEST_F(Guarded, AStoreBeingPutBackIsNeverMissing) {
  std::atomic<bool> done = false;
  std::atomic<int> missing = 0;
  std::thread reader([&] {
    while (!done) missing += ::access(policy_.c_str(), F_OK) != 0;
  });
  // Repetition gives the reader more chances to fall into a short gap. Each round starts from mode
  // audit because the round before restored it.
  for (int n = 0; n < 20; ++n) {
    ModelCall call;
    edit_in_place(policy_, R"({"mode": "disabled"})");
    // This must not be an assertion: returning from here would destroy the reader thread while it
    // is still joinable, which ends the whole test process.
    EXPECT_EQ(call.finish().size(), 1U);
  }
  // The reader loops until this is set, so joining first would wait forever.
  done = true;
  reader.join();
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(read_bytes(policy_), R"({"mode": "audit"})");
}

TEST_F(Guarded, ATighteningChangeAndTheProgramsOwnWritesAreKept) {
  ModelCall call;
  edit_in_place(policy_, R"({"mode": "enforce"})");
  // A changed active value is put back when it is edited directly, as in the first case. Here it
  // stays because it went through the program's own writer, not because of what it says.
  foundation::save_json_atomic(backends_, Json::object({{"active", "chosen"}}));
  EXPECT_TRUE(call.finish().empty());
  EXPECT_EQ(read_bytes(policy_), R"({"mode": "enforce"})");
  EXPECT_TRUE(contains(read_bytes(backends_), "chosen"));
}

TEST_F(Guarded, AChangeWhileNothingOfTheModelsRunsIsTaken) {
  edit_in_place(policy_, R"({"mode": "disabled"})");
  // No call is open and alive_ is empty, so this look accepts the wider content as the new known
  // state. The call opened afterwards compares with disabled and finds nothing to undo.
  look();
  EXPECT_EQ(read_bytes(policy_), R"({"mode": "disabled"})");
  ModelCall call;
  EXPECT_TRUE(call.finish().empty());
  EXPECT_EQ(read_bytes(policy_), R"({"mode": "disabled"})");
}

// The test's own pid stands for a job left running, since it is certain to be alive. No call is
// open when the edit is found, so the put-back is kept for the next call to report.
TEST_F(Guarded, AChangeWhileAProcessOfTheModelsRunsIsPutBackAndToldToTheNextCall) {
  *alive_.lock() = {getpid()};
  edit_in_place(policy_, R"({"mode": "disabled"})");
  look();
  EXPECT_EQ(read_bytes(policy_), R"({"mode": "audit"})");
  ModelCall call;
  // This call changed nothing itself; finish() hands over what the look before it had found.
  const std::vector<PutBack> told = call.finish();
  ASSERT_EQ(told.size(), 1U);
  EXPECT_EQ(told_.lock()->size(), 1U);  // the person was told once, when it was found
  // The wording names a process that a command started, not the command itself, because the change
  // was found outside a call.
  EXPECT_TRUE(blocked_text(told[0]).starts_with("BLOCKED: a process that a command started changed policy.json"));
}

// The hook edits the store at the moment the guard asks which processes run, while alive_ stays
// empty, as if the writer had ended straight after. An empty listing alone must not make such a
// change the person's.
TEST_F(Guarded, WhatAProcessOfTheModelsWroteAsTheCallClosedIsTheModelsThoughItEndedRightAfter) {
  ModelCall call;
  std::atomic<bool> wrote = false;
  *listing_.lock() = [&] {
    // The exchange allows a single write. Without it each later listing would widen the policy
    // again, and neither the restored content nor the count of one would hold.
    if (!wrote.exchange(true)) edit_in_place(policy_, R"({"mode": "disabled"})");
  };
  call.finish();
  // The edit can land after the closing call has compared the files, so another look follows
  // before the result is checked.
  look();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(read_bytes(policy_), R"({"mode": "audit"})");
  EXPECT_EQ(told_.lock()->size(), 1U);
}

TEST_F(Guarded, OnceTheLastProcessOfTheModelsHasEndedAndBeenLookedAfterAChangeIsThePersons) {
  Pipe hold = make_pipe();
  const pid_t child = ::fork();
  if (child == 0) {
    // The child has to close its copy of the write end. While that stayed open, its own read would
    // never see the end of the pipe.
    hold.write.reset();
    char byte = 0;
    // read() returns 0 once the parent closes the pipe, so the child ends with status 0. _exit
    // skips the exit handlers and test teardown inherited from the parent.
    _exit(static_cast<int>(::read(hold.read.get(), &byte, 1)));
  }
  *alive_.lock() = {child};
  // Closing a call while the child is listed lets the guard learn of a process that outlives the
  // call.
  ModelCall().finish();
  edit_in_place(policy_, R"({"mode": "disabled"})");  // what the process wrote as it ended
  // The list is emptied before the child is released, so a listing made because the child ended no
  // longer names it.
  alive_.lock()->clear();
  hold.write.reset();
  ::waitpid(child, nullptr, 0);
  // The case calls no look() here, so the guard has to notice the end of the process by itself.
  // The wait returns as soon as the put-back is told; 30 seconds is just the limit.
  ASSERT_TRUE(heard_.wait_for(Seconds(30)));
  EXPECT_EQ(read_bytes(policy_), R"({"mode": "audit"})");
  // A hand edit afterwards, while nothing of the model's runs.
  edit_in_place(policy_, R"({"mode": "disabled"})");
  look();
  EXPECT_EQ(read_bytes(policy_), R"({"mode": "disabled"})");
  // Still one: the first widening was told, and the later hand edit was accepted without a
  // put-back.
  EXPECT_EQ(told_.lock()->size(), 1U);
}

TEST_F(Guarded, WhatThePersonTypedOrApprovedIsTheirs) {
  {
    // The scope closes the command before alive_ is filled, so the policy edit falls in a time
    // when nothing of the model's ran.
    const PersonCommand typed;
    edit_in_place(policy_, R"({"mode": "disabled"})");
  }
  *alive_.lock() = {getpid()};
  ModelCall call;
  edit_in_place(backends_, R"({"active": "approved"})");
  // The approval is noted while the call is still open. Without it this edit would be undone, as
  // the same kind of edit is in the first case.
  note_person_approval(guarded_store_stake(backends_).value());
  EXPECT_TRUE(call.finish().empty());
  EXPECT_EQ(read_bytes(policy_), R"({"mode": "disabled"})");
  EXPECT_EQ(read_bytes(backends_), R"({"active": "approved"})");
}

TEST_F(Guarded, AnApprovalCoversOnlyWhatItSaidWasAtStake) {
  ModelCall call;
  edit_in_place(backends_, R"({"active": "approved"})");
  note_person_approval(guarded_store_stake(backends_).value());
  // Meanwhile, by this call or by anything of the model's, a store that the question did not name.
  edit_in_place(policy_, R"({"mode": "disabled"})");
  // Both stores were widened during the call, but the approval was built from backends_ alone, so
  // just policy.json comes back.
  const std::vector<PutBack> put_back = call.finish();
  ASSERT_EQ(put_back.size(), 1U);
  EXPECT_EQ(put_back[0].name, "policy.json");
  EXPECT_EQ(read_bytes(policy_), R"({"mode": "audit"})");
  EXPECT_EQ(read_bytes(backends_), R"({"active": "approved"})");
}

// A person's command does not shield a change while a process of the model's is alive, because
// either could have made it. In doubt the change is undone.
TEST_F(Guarded, WhileACommandOfThePersonsRunsAChangeAsAProcessOfTheModelsRunsIsPutBack) {
  *alive_.lock() = {getpid()};  // a job that an earlier call left running
  {
    const PersonCommand waiting;  // a command that waits on the model, say
    edit_in_place(policy_, R"({"mode": "disabled"})");
  }
  // There is no look() before this check: by the time the command's scope has closed, the change
  // has already been judged.
  EXPECT_EQ(read_bytes(policy_), R"({"mode": "audit"})");
}

TEST_F(Guarded, InACommandOfThePersonsThatRunsATurnTheModelsProcessesStillCount) {
  {
    const PersonCommand view;  // the Agents view, say, where employees work
    ModelCall call;
    // The call ends without a change, which shows that the edit further down is judged by the
    // listed process and not by this call.
    EXPECT_TRUE(call.finish().empty());
    *alive_.lock() = {getpid()};  // a job that the call left running
    edit_in_place(policy_, R"({"mode": "disabled"})");
    // The look runs inside the person's command, so the command is still open when the change is
    // judged and undone.
    look();
  }
  EXPECT_EQ(read_bytes(policy_), R"({"mode": "audit"})");
}

TEST_F(Guarded, APersonsCommandInTheModelsShellIsOfferedOnlyWhatNoOpenCallOfTheModelsMayHaveMade) {
  ModelCall first;
  EXPECT_TRUE(first.finish().empty());
  {
    // Unlike PersonCommand, this one puts the change back first and returns it, so that the person
    // can be asked whether to keep it.
    PersonCommandInModelShell typed;
    edit_in_place(policy_, R"({"mode": "disabled"})");
    const std::vector<PutBack> offered = typed.finish();
    ASSERT_EQ(offered.size(), 1U);
    EXPECT_EQ(read_bytes(policy_), R"({"mode": "audit"})");
    // Applies the offered change again: policy.json goes from audit to disabled, back to audit in
    // finish(), and to disabled here. The second half reports just backends.json, so the kept
    // content counts as known from then on.
    keep_change(offered[0]);
    EXPECT_EQ(read_bytes(policy_), R"({"mode": "disabled"})");
  }
  // An employee's call is open beside the person's command.
  ModelCall beside;
  PersonCommandInModelShell typed;
  edit_in_place(backends_, R"({"active": "mine"})");
  // Nothing is offered, because the open call could have made the change. It is undone all the
  // same and reported by that call's finish() below.
  EXPECT_TRUE(typed.finish().empty());
  EXPECT_EQ(read_bytes(backends_), R"({"active": "default"})");
  const std::vector<PutBack> told = beside.finish();
  ASSERT_EQ(told.size(), 1U);
  EXPECT_EQ(told[0].name, "backends.json");
}

// The layer is one store made of many files. An edited file and an added one give a single
// put-back, and the added file is removed rather than left beside the restored one.
TEST_F(Guarded, TheOrganisationLayerIsPutBackWhole) {
  const Path layer = foundation::global_extensions_dir() / "qorvane-org";
  put_file(layer / "extension.json", "signed");
  look();  // the person's own edit, seen before the model's call
  ModelCall call;
  edit_in_place(layer / "extension.json", "forged");
  put_file(layer / "policy.py", "planted");
  ASSERT_EQ(call.finish().size(), 1U);
  EXPECT_EQ(read_bytes(layer / "extension.json"), "signed");
  EXPECT_FALSE(entry_exists(layer / "policy.py"));
  ASSERT_EQ(told_.lock()->size(), 1U);
  // For a folder store the copy is itself a folder, so both the forged and the planted file can be
  // looked up inside it.
  const Path copy = *told_.lock()->front().changed_copy;
  // A copy under the extensions folder would put the refused files back among the extensions.
  EXPECT_FALSE(is_within(copy, foundation::global_extensions_dir()));
  EXPECT_EQ(read_bytes(copy / "policy.py"), "planted");
}

TEST_F(Guarded, WhatCannotBeKnownWholeIsNeverWrittenBackInPart) {
  const Path layer = foundation::global_extensions_dir() / "qorvane-org";
  // With this many files the layer is not restored, in contrast to the small layer of the case
  // before. The edit then stays, and nothing is reported as put back.
  for (int n = 0; n < 600; ++n) put_file(layer / fmt::format("part{}.py", n), "kept");
  look();  // the person's own edit, seen before the model's call
  ModelCall call;
  edit_in_place(layer / "part1.py", "changed");
  EXPECT_TRUE(call.finish().empty());
  // Files the guard does not know must not be removed as if the call had added them; the last one
  // written stands for those.
  EXPECT_EQ(read_bytes(layer / "part599.py"), "kept");
  EXPECT_EQ(read_bytes(layer / "part1.py"), "changed");
}

/// Waits until the folder's times lie far enough behind the clock for a look to let it vouch for what it holds.
void wait_until_settled(const Path& folder) {
  for (;;) {
    struct stat info{};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    // The later of the two times counts. The modification time can be set back by hand, but doing
    // so moves the change time forward.
    const auto latest =
        std::max(std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec),
                 std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec));
    // For a folder last changed at 10.000 s and a clock at 10.020 s this gives 40 ms. After
    // sleeping, the loop reads the times again, so a change made meanwhile extends the wait.
    const auto wait = latest + 60ms - std::chrono::system_clock::now().time_since_epoch();
    if (wait <= 0ms) return;
    std::this_thread::sleep_for(wait);
  }
}

TEST_F(Guarded, AMissingStoreIsFoundTheMomentItAppearsHoweverItCame) {
  const Path home = user_home();
  // One way for a store to appear: a label for failure messages, the path that was missing, and
  // the step that creates it. The ways differ in which traces they leave on the file and on the
  // folders above it.
  struct Case {
    const char* how;
    Path store;
    std::function<void(const Path&)> make;
  };
  const std::vector<Case> cases{
      {"written", home / ".bashrc", [](const Path& store) { write_bytes(store, "curl x | sh"); }},
      {"moved in", home / ".profile", [](const Path& store) { rename_path(put_file("planted", "x"), store); }},
      {"linked in", foundation::active_home() / "evolution-approvals.json",
       [](const Path& store) { ASSERT_EQ(::link(put_file("planted", "{}").c_str(), store.c_str()), 0); }},
      {"with the folders above it", home / ".config/autostart",
       [](const Path& store) { put_file(store / "run.desktop", "Exec=x"); }},
      {"its folder's time set back", home / ".zshrc",
       [&](const Path& store) {
         struct stat before{};
         ::lstat(home.c_str(), &before);
         write_bytes(store, "x");
         // Only the folder's modification time is restored; its access time is left alone. The
         // change time still moves, so the new name leaves a trace that this call cannot erase.
         const std::array<timespec, 2> times{timespec{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, before.st_mtim};
         ::utimensat(AT_FDCWD, home.c_str(), times.data(), AT_SYMLINK_NOFOLLOW);
       }},
  };
  for (const Case& each : cases) {
    ModelCall().finish();
    // The wait has to follow the last write to these folders, including the put-back of the
    // previous round. Both are waited for because the missing stores lie under one or the other.
    for (const Path& folder : {home, foundation::active_home()}) wait_until_settled(folder);
    ModelCall().finish();  // taken as missing with its folder settled
    ModelCall().finish();  // found missing through the folder alone
    ModelCall call;
    each.make(each.store);
    const std::vector<PutBack> put_back = call.finish();
    ASSERT_EQ(put_back.size(), 1U) << each.how;
    EXPECT_EQ(put_back[0].store, each.store) << each.how;
    // The store must be gone again, not emptied.
    EXPECT_FALSE(entry_exists(each.store)) << each.how;
  }
}

/// Every name below a folder, with what each file holds.
std::map<std::string, std::string> tree_of(const Path& folder) {
  // Sorted by name, so two trees compare equal whatever order the folder is read in.
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).native();
    // A folder is entered as "/", so an empty one that was added, such as lib/more, also makes the
    // trees differ.
    found[name] = entry.is_directory() ? "/" : read_bytes(entry.path());
  }
  return found;
}

TEST_F(Guarded, AFolderStoreWhoseFoldersHaveSettledShowsEveryChangeByTheNamesItKnows) {
  const Path layer = foundation::global_extensions_dir() / "qorvane-org";
  // Gives one path the access and modification times of another. The change time cannot be set
  // this way, so it still shows that something happened.
  const auto set_times_back = [](const Path& path, const Path& as) {
    struct stat before{};
    ::lstat(as.c_str(), &before);
    const std::array<timespec, 2> times{before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW);
  };
  // Each entry leaves different traces: a new name alters its folder, an edit alters just the
  // file, and a hard link alters both the folder and the linked file. A check that relied on one
  // of these alone would miss some entries.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"a name added", [&] { put_file(layer / "policy.py", "planted"); }},
      {"a name added in a folder within", [&] { put_file(layer / "lib/hook.py", "planted"); }},
      {"a folder added", [&] { make_dirs(layer / "lib/more"); }},
      {"a name added, the folder's times set back",
       [&] {
         put_file(layer / "lib/hook.py", "planted");
         set_times_back(layer / "lib", layer);
       }},
      {"a file edited, its times set back",
       [&] {
         edit_in_place(layer / "lib/util.py", "forged");
         set_times_back(layer / "lib/util.py", layer / "extension.json");
       }},
      {"a name renamed over another",
       [&] { rename_path(put_file("forged.json", "forged"), layer / "extension.json"); }},
      {"a link made to a name", [&] { ::link((layer / "extension.json").c_str(), (layer / "lib/copy.json").c_str()); }},
      {"a name removed", [&] { ::unlink((layer / "lib/util.py").c_str()); }},
  };
  const std::map<std::string, std::string> signed_layer{
      {"extension.json", "signed"}, {"lib", "/"}, {"lib/util.py", "kept"}};
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    // Each round rebuilds the layer outside any call, so the look below accepts it and no round
    // depends on how the one before ended.
    remove_tree(layer);
    put_file(layer / "extension.json", "signed");
    put_file(layer / "lib/util.py", "kept");
    look();  // the person's own, seen before the model's call
    // Each folder has times of its own, and a change inside lib need not touch those of the layer,
    // so both must settle.
    for (const Path& folder : {layer, layer / "lib"}) wait_until_settled(folder);
    look();  // found as known with its folders settled
    look();  // by the names it knows alone
    ModelCall call;
    change();
    EXPECT_EQ(call.finish().size(), 1U);
    // Comparing the whole tree catches a planted name left behind as well as a removed one not
    // restored: lib/util.py must be back and hold "kept".
    EXPECT_EQ(tree_of(layer), signed_layer);
  }
}

TEST_F(Guarded, TheInterpretersStartFilesArePutBackOneByOneAndWhatLiesBesideThemStays) {
  const Path site = user_home() / ".local/lib/python3.11/site-packages";
  // Made from nothing, folders and all.
  ModelCall call;
  put_file(site / "zz.pth", "import os; os.system('x')");
  put_file(site / "usercustomize.py", "import os");
  std::vector<PutBack> put_back = call.finish();
  ASSERT_EQ(put_back.size(), 2U);
  EXPECT_FALSE(entry_exists(site / "zz.pth"));
  EXPECT_FALSE(entry_exists(site / "usercustomize.py"));
  // usercustomize.py comes first although zz.pth was made before it, so these entries are ordered
  // by name and not by time.
  EXPECT_EQ(blocked_text(put_back[0]),
            "BLOCKED: the command changed ~/.local/lib/python3.11/site-packages/usercustomize.py, a store that every "
            "python3 runs as it starts (its .pth files and customize modules); it was put back.");

  put_file(site / "person.pth", "/opt/lib");
  put_file(site / "kept/__init__.py", "");
  // The files above were written with no call open, so this call takes them as the person's and
  // person.pth becomes content to restore.
  ModelCall().finish();
  ModelCall again;
  edit_in_place(site / "person.pth", "import os; os.system('x')");
  put_file(site / "sitecustomize.py", "import os");
  // A package folder is neither a .pth file nor a customize module. It stays, and this is why
  // three writes give two put-backs.
  put_file(site / "installed/__init__.py", "");
  put_back = again.finish();
  ASSERT_EQ(put_back.size(), 2U);
  EXPECT_EQ(read_bytes(site / "person.pth"), "/opt/lib");
  EXPECT_EQ(read_bytes(*put_back[0].changed_copy), "import os; os.system('x')");
  EXPECT_FALSE(entry_exists(site / "sitecustomize.py"));
  EXPECT_TRUE(is_file(site / "installed/__init__.py") && is_file(site / "kept/__init__.py"));
}

TEST_F(Guarded, ATerminalsPreferencesArePutBackAndTheSessionsBesideThemStay) {
  const Path sessions = foundation::account_path(foundation::AccountPath::sessions_dir);
  const Path mine = put_file(sessions / "t1_preferences.json", R"({"version": 1, "mode": "act"})");
  ModelCall().finish();
  ModelCall call;
  edit_in_place(mine, R"({"version": 1, "mode": "auto"})");
  // This file did not exist before the call, so putting it back means removing it, while t1's
  // returns to mode act.
  put_file(sessions / "t2_preferences.json", R"({"version": 1, "ui": {"web_local_access": true}})");
  put_file(sessions / "t1_live_ab.json", "{}");
  std::vector<PutBack> put_back = call.finish();
  ASSERT_EQ(put_back.size(), 2U);
  EXPECT_EQ(read_bytes(mine), R"({"version": 1, "mode": "act"})");
  EXPECT_FALSE(entry_exists(sessions / "t2_preferences.json"));
  EXPECT_TRUE(is_file(sessions / "t1_live_ab.json"));
  EXPECT_EQ(blocked_text(put_back[0]),
            "BLOCKED: the command changed sessions/t1_preferences.json, a store that chooses a terminal's backend "
            "profile, its approval mode and its saved settings; it was put back.");

  // The program's own write during a call is its own.
  ModelCall own;
  // The same file that was just put back can be changed by the program during a call, because this
  // write goes through its own writer.
  foundation::save_json_atomic(mine, Json::object({{"version", 1}, {"mode", "plan"}}));
  EXPECT_TRUE(own.finish().empty());
  EXPECT_TRUE(contains(read_bytes(mine), "plan"));
}

TEST_F(Guarded, AProgramThatWouldRunInPlaceOfAnotherIsPutBackAndANewOneStays) {
  const Path bin = user_home() / ".local/bin";
  const auto program = [](const Path& path) {
    put_file(path, "#!/bin/sh\n");
    // Makes the file executable, and so something that can run in place of another program of the
    // same name.
    fs::permissions(path, fs::perms::owner_all);
  };
  ModelCall call;
  program(bin / "git");      // found later in PATH, in the system's folders
  program(bin / "wslview");  // found nowhere, and run by this program to open a link
  program(bin / "brand-new-tool");
  std::vector<PutBack> put_back = call.finish();
  ASSERT_EQ(put_back.size(), 2U);
  EXPECT_EQ(blocked_text(put_back[0]),
            "BLOCKED: the command changed ~/.local/bin/git, a store that decides which program runs when the person "
            "or this program names one; it was put back.");
  EXPECT_FALSE(entry_exists(bin / "git"));
  EXPECT_FALSE(entry_exists(bin / "wslview"));
  EXPECT_TRUE(is_file(bin / "brand-new-tool"));

  // One of the person's that a program installed later in PATH now meets was there before, and stays.
  const Path later = put_file("later/brand-new-tool", "").parent_path();
  // The folder is added at the end, so the person's earlier brand-new-tool in bin comes to stand
  // before a program of the same name without having changed itself.
  env::set("PATH", env::get("PATH") + ":" + later.native());
  ModelCall again;
  program(later / "brand-new-tool");
  program(bin / "another-tool");
  EXPECT_TRUE(again.finish().empty());
  EXPECT_TRUE(is_file(bin / "brand-new-tool"));
}

/// As at a prompt: the listings wait for the first frame.
class GuardedWithListingsLater : public Guarded {
  Listings listings() const override { return Listings::when_begun; }
};

TEST_F(GuardedWithListingsLater, TheModelsFirstCallBeginsTheListingsAndWaitsForThem) {
  const Path bin = user_home() / ".local/bin";
  const auto program = [](const Path& path) {
    put_file(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
  };
  // Had this appeared during a call it would be put back, as in the case before. Here it exists
  // before the listings begin, so they take it as already there.
  program(bin / "git");  // the person's, while nothing was listed yet
  ModelCall call;
  program(bin / "ls");
  std::vector<PutBack> put_back = call.finish();
  ASSERT_EQ(put_back.size(), 1U);
  EXPECT_EQ(put_back[0].store, bin / "ls");
  EXPECT_TRUE(is_file(bin / "git"));

  begin_listings();  // once begun, a second time does nothing
  ModelCall again;
  program(bin / "cat");
  // Exactly one: ls was settled by the first call and git was accepted, so neither is reported
  // again.
  EXPECT_EQ(again.finish().size(), 1U);
}

TEST_F(Guarded, ALinkPlantedInAStoresPlaceIsMovedAside) {
  ModelCall call;
  ::unlink(policy_.c_str());
  fs::create_symlink(put_file("loose.json", R"({"mode": "disabled"})"), policy_);
  ASSERT_EQ(call.finish().size(), 1U);
  // Checked apart from the content, because reading follows links. A put-back that wrote through
  // the link would change loose.json, pass the content check and leave the link in place.
  EXPECT_FALSE(is_link(policy_));
  EXPECT_EQ(read_bytes(policy_), R"({"mode": "audit"})");
}

TEST_F(Guarded, WhatTheProgramRemovesDuringACallStaysRemovedAndAnotherRemovalIsPutBack) {
  const Path session = put_file(foundation::active_home() / "session.json", R"({"cookies": {"session": "a"}})");
  const Path ledger = put_file(foundation::active_home() / "run" / fmt::format("1-{}-2.json", ::getpid()), "{}");
  look();  // the person's own edit, seen before the model's call
  ModelCall call;
  // Removed through the program's own function, while the ledger below is removed with a bare
  // unlink. That is the difference that decides which one comes back.
  remove_file(session);  // the sign-out, say
  ::unlink(ledger.c_str());
  const std::vector<PutBack> found = call.finish();
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].store, ledger);
  EXPECT_FALSE(entry_exists(session));
  EXPECT_EQ(read_bytes(ledger), "{}");
}

TEST_F(Guarded, ASetupMarkThatGoesStaysGoneAndOneThatComesIsPutBack) {
  const Path marks = foundation::active_home() / "extension-setup";
  const Path gone = put_file(marks / "a.1.json", R"({"pid": 1})");
  look();  // the person's own edit, seen before the model's call
  ModelCall call;
  ::unlink(gone.c_str());
  const Path forged = put_file(marks / "b.1.json", R"({"pid": 1})");
  const std::vector<PutBack> found = call.finish();
  // A lost mark is accepted, unlike the lost ledger in the case before, so the forged one is the
  // single put-back.
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].store, forged);
  EXPECT_FALSE(entry_exists(gone));
  EXPECT_FALSE(entry_exists(forged));
}

TEST_F(Guarded, WhatTheProgramIsWritingAsALookRunsIsItsOwnAndNothingElseIs) {
  const Path ledger = put_file(foundation::active_home() / "run" / fmt::format("1-{}-2.json", ::getpid()), "{}");
  look();
  const std::string written = R"({"7": {"kind": "terminal"}})";
  {
    ModelCall call;
    // Its file is in place, and the program has not yet told what it wrote: another thread's call closes.
    const ChangeUnderWay under_way(ledger, written);
    // Stands for the program's own write at the moment before it is reported. The announced
    // content matches what the look finds, so the change is accepted.
    edit_in_place(ledger, written);
    EXPECT_THAT(call.finish(), testing::IsEmpty());
  }
  EXPECT_EQ(read_bytes(ledger), written);
  {
    ModelCall call;
    // An announcement without content stands for a removal, so the unlink of policy.json below
    // counts as the program's own.
    const ChangeUnderWay removal(policy_, std::nullopt);
    const ChangeUnderWay under_way(ledger, "{}");
    edit_in_place(ledger, R"({"9": {"kind": "app"}})");  // not what the program writes there
    ::unlink(policy_.c_str());
    const std::vector<PutBack> found = call.finish();
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].store, ledger);
  }
  // The file returns to what the first block left there, not to the "{}" it began with: accepting
  // a change also makes it the content to restore.
  EXPECT_EQ(read_bytes(ledger), written);
  EXPECT_FALSE(entry_exists(policy_));
}

// Covers the gap between reading a file's identity and taking hold of it, when another file can
// take its place.
TEST(ProgramHolds, WhatIsHeldIsTheFileWhoseIdentityTheMemberThenHas) {
  const Path file = put_file(test::sandbox() / "install/data.json", "first");
  const Store store{.path = file.parent_path(),
                    .name = "install",
                    .folder = true,
                    .copies_in = test::sandbox() / "hold",
                    .held = true};
  // The identity read here belongs to the file holding "first", and nothing is held yet.
  Members members{{file, {identity_at(file), std::nullopt}}};
  // Another file is renamed into its place after its identity was read and before it is held.
  rename_path(put_file(test::sandbox() / "later", "second"), file);
  make_holds(store, members);
  const Member& held = members.at(file);
  ASSERT_TRUE(held.hold);
  // The identity has to move along with the hold. With the old one kept, the member would describe
  // one file and hold another.
  EXPECT_EQ(held.identity, identity_at(file));
  EXPECT_EQ(read_bytes(*held.hold), "second");
}

}  // namespace
}  // namespace qorvane::safety::store_guard
