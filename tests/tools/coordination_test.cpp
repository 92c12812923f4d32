/*
 * Checks how instances and actors sharing a directory are kept from overwriting each other's
 * changes, and how session leases and the remains of dead processes are treated. In the
 * Coordination tests, us is the coordinator behind the file tools and peer acts as a second
 * instance. A recorded read is compared with the file later, and a difference can block a change.
 * The lease tests write lock files with chosen process ids and then try to acquire them.
 */
#include <sys/wait.h>
#include <unistd.h>

#include "file_tools_fixture.hpp"
#include "foundation/paths.hpp"
#include "foundation/runtime_config.hpp"
#include "terminal/process_table.hpp"
#include "tools/coordination/coordinator.hpp"
#include "tools/coordination/leases.hpp"
#include "tools/coordination/stale_state.hpp"

namespace qorvane::tools {
namespace {

/// Above the kernel's highest process id.
constexpr pid_t dead_pid = 1 << 23;

Path put_owned_file(const Path& path, pid_t pid) {
  // The record has no "started" field, so such an owner is judged by its process id alone.
  return put_file(path, Json::object({{"instance_id", "other"}, {"pid", pid}}).dump());
}

class Coordination : public FileTools {
 protected:
  // Members are initialized before this body runs, so us is bound and a.txt exists when the
  // instance registers.
  Coordination() { us.register_instance(current_dir()); }

  void let_peer_join() {
    peer.register_instance(current_dir());
    // Registering the peer is not enough: us takes notice of it in an update, and the clock is
    // moved on before that.
    advance_clock(5s);
    us.maybe_update();
  }

  PeerCoordinator& us = get_coord();
  PeerCoordinator peer{"peer"};
  const std::string path = put_file("a.txt", "one");
  const Path write_logs = foundation::writes_dir() / cwd_hash(current_dir());
};

TEST_F(Coordination, IsOnOnlyWhileAPeerLives) {
  EXPECT_FALSE(us.maybe_update());
  edit("a.txt", "one", "two");
  EXPECT_FALSE(path_exists(write_logs));
  let_peer_join();
  EXPECT_TRUE(us.enabled());

  us.note_read(path);
  put_file(path, "new");
  peer.unregister();
  advance_clock(5s);
  EXPECT_FALSE(us.maybe_update());
  EXPECT_TRUE(us.check_unchanged(path)) << "an edit is checked only in company";
  EXPECT_FALSE(us.check_unchanged_since_read(path)) << "what was read in company is still known";
}

TEST_F(Coordination, AloneAWholeWriteNeverLandsOverAChangeItHasNotSeen) {
  EXPECT_FALSE(us.maybe_update());
  call("fs.read", {{"path", path}});
  put_file(path, "one\nz = 3\n");  // the person's editor
  EXPECT_THAT(call("fs.write", {{"path", path}, {"content", "one\ny = 2\n"}})["error"].str(),
              StartsWith("Blocked by cross-instance coordination: file changed since it was last read here (another "
                         "instance, process or attached client modified it) — re-read and retry"));
  EXPECT_EQ(read_text(path), "one\nz = 3\n");
  EXPECT_EQ(edit("a.txt", "one", "two")["ok"], true) << "an edit replaces only its anchor";
  EXPECT_EQ(call("fs.write", {{"path", path}, {"content", "three"}})["ok"], true) << "its own edit counts as seen";
  put_file(path, "three\nmore");
  EXPECT_THAT(call("fs.delete", {{"path", path}})["error"].str(),
              StartsWith("Blocked by cross-instance coordination: file changed"));
  EXPECT_TRUE(path_exists(path));

  // A write over a file never read says so.
  const std::string other = put_file("b.txt", "kept?");
  const Json blind = call("fs.write", {{"path", other}, {"content", "x"}});
  EXPECT_TRUE(blind["overwrote_unread"].truthy());
  EXPECT_THAT(blind["result"].str(), HasSubstr("had not been read here: its 5 bytes before were replaced"));
  EXPECT_FALSE(call("fs.write", {{"path", "new.txt"}, {"content", "x"}}).has("overwrote_unread"));
  EXPECT_FALSE(path_exists(write_logs));
}

TEST_F(Coordination, APeersChangeBlocksOurWriteUntilWeReadAgain) {
  let_peer_join();
  call("fs.read", {{"path", path}});
  put_file(path, "two");
  // The text "two" is in the file, so the edit would match; in company it is refused because the
  // file differs from what was read.
  EXPECT_THAT(edit("a.txt", "two", "three")["error"].str(),
              StartsWith("Blocked by cross-instance coordination: file changed"));
  // A read with an offset counts as reading again. Our own edits then keep the record current, so
  // the second one needs no read in between.
  EXPECT_TRUE(call("fs.read", {{"path", path}, {"offset", 1}}).has("external_change"));
  EXPECT_EQ(edit("a.txt", "two", "three")["ok"], true);
  EXPECT_EQ(edit("a.txt", "three", "four")["ok"], true);

  // A deleted file counts as changed too. Trying to read the missing path is enough to take note
  // of that, and the write may then create the file anew.
  remove_file(path);
  EXPECT_EQ(call("fs.write", {{"path", path}, {"content", "x"}})["ok"], false);
  call("fs.read", {{"path", path}});
  EXPECT_EQ(call("fs.write", {{"path", path}, {"content", "x"}})["ok"], true);
}

TEST_F(Coordination, AShellsRewriteIsReportedOnceAndLogged) {
  // This log must be gone at the end, when a single other file is left in the directory.
  const Path old_log = put_file(write_logs / "20000101.jsonl", "");
  let_peer_join();
  us.note_read(path);
  put_file(path, "rewritten");
  EXPECT_THAT(us.note_shell_change("git checkout ."), ElementsAre(path));
  EXPECT_THAT(us.note_shell_change("ls"), IsEmpty());
  // Reporting a change does not count as reading it, so the file still differs from the recorded
  // read.
  EXPECT_FALSE(us.check_unchanged(path));

  const auto logs = list_dir(write_logs);
  ASSERT_EQ(logs.size(), 1);
  EXPECT_NE(logs[0], old_log);
  EXPECT_EQ(Json::parse(read_bytes(logs[0]))["op"], "shell:git checkout .");
}

TEST_F(Coordination, ActorsAreGuardedAgainstEachOtherUnlessItIsSwitchedOff) {
  // A second actor switches coordination on without any peer. The edit is made by the default
  // actor, so the other actor's read is outdated while the editor's own view stays current.
  us.attach_actor(ombrel_bridge_actor);
  us.note_read(path, ombrel_bridge_actor);
  edit("a.txt", "one", "two");
  EXPECT_FALSE(us.check_unchanged(path, ombrel_bridge_actor));
  EXPECT_TRUE(us.check_unchanged(path));
  us.detach_actor(ombrel_bridge_actor);
  EXPECT_FALSE(us.enabled());

  foundation::set_runtime_config("peer_coordination", "off");
  peer.attach_actor(ombrel_bridge_actor);
  EXPECT_FALSE(peer.maybe_update() || peer.enabled());
}

TEST_F(Coordination, TheCollectorTakesOnlyWhatTheDeadLeft) {
  put_owned_file(foundation::instances_dir() / "x/dead.json", dead_pid);
  put_owned_file(session_lock_path(".", "dead"), dead_pid);
  const Path live_lease = put_owned_file(session_lock_path(".", "live"), ::getpid());
  const auto collect_after = [](double seconds) {
    const CollectedState counts = gc_stale_state(unix_time() + seconds);
    return std::vector{counts.registrations, counts.leases, counts.dirs};
  };
  // The present time is passed in, so age needs no waiting. At 500 seconds everything stays, at
  // 700 the dead process's registration and lease go, and after 8 days the registration of us goes
  // as well, although its process lives.
  EXPECT_THAT(collect_after(500), ElementsAre(0, 0, 0));
  EXPECT_THAT(collect_after(700), ElementsAre(1, 1, 0));
  EXPECT_THAT(collect_after(8 * 86'400), ElementsAre(1, 0, 2));
  EXPECT_TRUE(is_file(live_lease));

  let_peer_join();
  EXPECT_TRUE(us.enabled()) << "the heartbeat registers again";
}

TEST(Leases, OnlyALiveOwnerKeepsASession) {
  // The parent process is alive and is not this one, so it serves as a foreign owner that keeps
  // the session.
  const Path path = put_owned_file(session_lock_path(".", "s"), ::getppid());
  EXPECT_EQ(acquire_session_lease(".", "s").owner.value().pid, ::getppid());
  release_session_lease(".", "s");
  EXPECT_TRUE(is_file(path));
  // The same session id under another directory has a lock file of its own and is free.
  EXPECT_TRUE(acquire_session_lease("..", "s").ok);

  put_owned_file(path, dead_pid);
  EXPECT_TRUE(acquire_session_lease(".", "s").took_over);
  EXPECT_TRUE(acquire_session_lease(".", "s").ok);
  // A record that cannot be parsed names no owner, so the lease is granted but does not count as
  // taken over.
  put_file(path, "{broken");
  const LeaseResult repaired = acquire_session_lease(".", "s");
  EXPECT_TRUE(repaired.ok && !repaired.took_over);
  release_all_leases();
  EXPECT_FALSE(is_file(path));
}

TEST(Leases, NeitherAZombieNorAReusedIdHoldsASession) {
  const pid_t zombie = ::fork();
  // The child leaves through _exit, which skips the exit handlers and output buffers it has
  // inherited from the test process.
  if (zombie == 0) ::_exit(0);
  siginfo_t exited{};
  // Waits for the end without reaping, so that the child stays a zombie.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &exited, WEXITED | WNOWAIT), 0);
  const ScopeExit reap([&] { ::waitpid(zombie, nullptr, 0); });
  const Path path = session_lock_path(".", "s");
  const auto owner_with = [&](pid_t pid, std::optional<int64_t> started) {
    Json record = Json::object({{"instance_id", "other"}, {"pid", pid}});
    if (started) record.set("started", *started);
    put_file(path, record.dump());
    const LeaseResult result = acquire_session_lease(".", "s");
    release_session_lease(".", "s");
    return result.owner.has_value();
  };
  EXPECT_FALSE(owner_with(zombie, std::nullopt));
  const int64_t parent_start = terminal::start_ticks(::getppid()).value();
  // A start time one tick off means that the id now belongs to another process, so nobody holds
  // the session. Without a recorded start time, a live id is enough.
  EXPECT_FALSE(owner_with(::getppid(), parent_start + 1));
  EXPECT_TRUE(owner_with(::getppid(), parent_start));
  EXPECT_TRUE(owner_with(::getppid(), std::nullopt));
}

TEST(Leases, FileNamesAreSafeAndKeepAccountsApart) {
  // Two dots, the slash, the space and é become dashes; é gives a single one although it takes two
  // bytes.
  EXPECT_EQ(session_lock_path(".", "../a é").filename(), "---a--.lock");
  // The third argument puts 16 hex digits and two underscores in front, and the id is cut from 70
  // characters to 64.
  EXPECT_THAT(session_lock_path(".", repeat("x", 70), "user").stem().native(),
              testing::MatchesRegex("[0-9a-f]{16}__x{64}"));
  EXPECT_EQ(acquire_session_lease(".", "").error, "empty session id");
}

}  // namespace
}  // namespace qorvane::tools
