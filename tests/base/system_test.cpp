#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include "base/process.hpp"
#include "base/queue.hpp"
#include "base/signals.hpp"
#include "base/sqlite.hpp"
#include "base/thread.hpp"
#include "support/sandbox.hpp"

namespace qorvane {
namespace {

TEST(Event, AChildFollowsItsParentAndCanBePolled) {
  const Event parent;
  const Event child = parent.child();
  EXPECT_FALSE(wait_readable(child.fd(), 0s));
  parent.set();
  EXPECT_TRUE(child.is_set() && wait_readable(child.fd(), 0s));
  parent.clear();
  EXPECT_FALSE(child.is_set() || wait_readable(child.fd(), 0s));
  child.set();
  EXPECT_FALSE(parent.is_set());
}

TEST(Event, ALongWaitEndsWhenTheClockIsAdvanced) {
  const Event done = run_in_background("sleeper", [] { BlockingQueue<int>().pop(300s); });
  EXPECT_TRUE(test::eventually([&] {
    advance_clock(100s);
    return done.is_set();
  }));
}

TEST(Process, ExchangesMoreThanAPipeHolds) {
  const std::string input = repeat("0123456789", 100'000);
  const RunResult result =
      run_process({"sh", "-c", "cat; echo $NOTE >&2; exit 3"}, {.extra_env = {{"NOTE", "hi"}}, .input = input});
  EXPECT_EQ(result.out, input);
  EXPECT_EQ(result.err, "hi\n");
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(run_process({"no-such-program"}).end, RunResult::End::not_started);
}

TEST(Process, ATimeOutEndsTheWholeGroup) {
  const RunResult result = run_process({"sh", "-c", "trap '' TERM; sleep 100 & echo $!; wait"}, {.timeout = 500ms});
  EXPECT_EQ(result.end, RunResult::End::timed_out);
  const Path status = "/proc/" + trim(result.out) + "/status";
  EXPECT_TRUE(test::eventually([&] { return !contains(read_text(status).value_or(""), "sleeping"); }));
}

TEST(Process, AChildInheritsNeitherDescriptorsNorIgnoredSignals) {
  const Fd leaked(open("/dev/null", O_RDONLY));
  const std::string script = fmt::format("test -e /proc/$$/fd/{} || kill -PIPE $$", leaked.get());
  EXPECT_EQ(run_process({"sh", "-c", script}).status, -SIGPIPE);
}

TEST(Signals, TheNewestHandlerActs) {
  const auto seen = std::make_shared<BlockingQueue<std::string>>();
  const ScopeExit outer = on_signal(SIGUSR1, [seen] { seen->push("outer"); });
  ScopeExit inner = on_signal(SIGUSR1, [seen] { seen->push("inner"); });
  std::raise(SIGUSR1);
  EXPECT_EQ(seen->pop(10s), "inner");
  inner.run();
  std::raise(SIGUSR1);
  EXPECT_EQ(seen->pop(10s), "outer");
}

TEST(Files, PathsResolveThroughDanglingAndCircularLinks) {
  fs::create_symlink("../elsewhere/file", "dangling");
  fs::create_symlink("loop", "loop");
  EXPECT_EQ(real_path("dangling"), test::sandbox() / "elsewhere/file");
  EXPECT_EQ(real_path("loop/x"), current_dir() / "loop/x");
  EXPECT_THROW(append_bytes("dangling", "x"), OsError);
  EXPECT_EQ(abbreviate_home(user_home() / "a"), "~/a");
  EXPECT_EQ(abbreviate_home(user_home().native() + "work"), user_home().native() + "work");
}

TEST(Files, ANameWithANulNamesNoFile) {
  test::put_file("secret", "x");
  EXPECT_THROW(read_bytes(std::string("secret\0.txt", 11)), OsError);
}

TEST(Files, AStampHoldsATimeFarInTheFuture) {
  test::put_file("from-an-archive", "x");
  const timespec year_3000[2] = {{32'503'680'000, 0}, {32'503'680'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, "from-an-archive", year_3000, 0), 0);
  EXPECT_GT(file_stamp("from-an-archive")->mtime(), 9e9);
}

TEST(Database, AFailedTransactionLeavesNothing) {
  Database database("test.db");
  database.script("CREATE TABLE t (name TEXT UNIQUE)");
  const auto insert = [&] { database.execute("INSERT INTO t VALUES (?)", {"it's"}); };
  EXPECT_THROW(database.transaction([&] { insert(), insert(); }), DatabaseError);
  EXPECT_TRUE(database.query("SELECT * FROM t").empty());
  database.transaction(insert);
  EXPECT_EQ(database.query_one("SELECT * FROM t"), Json::object({{"name", "it's"}}));
}

}  // namespace
}  // namespace qorvane
