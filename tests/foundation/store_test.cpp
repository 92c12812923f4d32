#include <sys/wait.h>

#include <csignal>

#include "base/process.hpp"
#include "base/thread.hpp"
#include "foundation/file_cache.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/json_store.hpp"
#include "support/sandbox.hpp"

namespace qorvane::foundation {
namespace {

using test::put_file;

TEST(JsonStore, WhatIsNotJsonReadsAsTheFallback) {
  for (const char* content : {"", "{", "\"\xff\""}) EXPECT_EQ(load_json(put_file("a.json", content), 7), 7) << content;
  EXPECT_EQ(load_json("missing.json", 7), 7);
  EXPECT_EQ(load_json(put_file("a.json", "[]"), Json::object()), Json::array());
}

TEST(JsonStore, AKilledWriterLeavesTheOldOrTheNewFile) {
  const Json old_value = std::string(300'000, 'a');
  const Json new_value = std::string(500'000, 'b');
  for (int round = 0; round < 20; ++round) {
    save_json_atomic("store.json", old_value);
    const pid_t writer = ::fork();
    while (writer == 0) save_json_atomic("store.json", new_value);
    sleep_for(round * 1ms);
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    const Json found = load_json("store.json");
    ASSERT_TRUE(found == old_value || found == new_value);
  }
}

TEST(JsonLines, TheLogIsPrivateAndRotatesOnlyPastItsLimit) {
  for (const int record : {1, 2, 3}) EXPECT_TRUE(append_json_line("logs/a.jsonl", record, {.rotate_above = 2}));
  EXPECT_EQ(read_bytes("logs/a.jsonl.1"), "1\n2\n");
  EXPECT_EQ(read_bytes("logs/a.jsonl"), "3\n");
  EXPECT_EQ(fs::status("logs/a.jsonl").permissions(), fs::perms(0600));
}

TEST(JsonLines, ATornLineDoesNotSwallowTheNextRecord) {
  write_bytes("log", "1\n[2,");
  EXPECT_TRUE(append_json_line("log", 3));
  EXPECT_EQ(read_bytes("log"), "1\n[2,\n3\n");
}

TEST(JsonLines, ADanglingLinkIsNotWrittenThrough) {
  fs::create_symlink("target", "log");
  EXPECT_FALSE(append_json_line("log", 1));
  EXPECT_THROW(guard("log").run(), OsError);
  EXPECT_FALSE(path_exists("target"));
}

TEST(FileLock, AThreadMayOnlyGoUp) {
  const auto b = guard("b");
  EXPECT_THROW(guard("a").run(), LockOrderError);
  EXPECT_THROW(guard("b", LockRank::claim).run(), LockOrderError);
  guard("c").run();
  const auto a = guard("a", LockRank::session);
  EXPECT_THROW(guard("d").run(), LockOrderError);
}

TEST(FileLock, ExcludesOtherProcessesUntilTheOutermostScopeEnds) {
  const auto free_for_others = [] { return run_process({"flock", "--nonblock", "a.lock", "true"}).ok(); };
  auto outer = guard("a.lock");
  fs::create_symlink("a.lock", "alias");
  guard("alias").run();
  EXPECT_FALSE(free_for_others());
  outer.run();
  EXPECT_TRUE(free_for_others());
}

TEST(FileLock, ThreadsLoseNoUpdate) {
  parallel_for("counter", 40, 4, [](size_t) {
    const auto lock = guard("count.lock");
    save_json_atomic("count.json", load_json("count.json").as_int() + 1);
  });
  EXPECT_EQ(load_json("count.json"), 40);
}

TEST(FileCache, LoadsAgainOnlyAfterAChange) {
  FileCache<std::string> cache;
  const auto get = [&] { return cache.get("a", [](const Path& path) { return read_text(path).value_or("none"); }); };
  EXPECT_EQ(*get(), "none");
  put_file("a", "one");
  const auto first = get();
  EXPECT_EQ(get(), first);
  put_file("a", "three");
  EXPECT_EQ(*get(), "three");
}

}  // namespace
}  // namespace qorvane::foundation
