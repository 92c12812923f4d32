/*
 * Checks the stores that several threads and processes share: JSON files, line logs, file locks
 * and a cache of loaded files. A save replaces a file whole and first sets aside content it could
 * not read back, while a log grows by one line at a time and repairs a torn end before adding to
 * it. Locks make a read followed by a write one step, provided that each thread takes them in
 * rising order. The cases use real files, links, signals and child processes, since the guarantees
 * concern what others find on disk.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/wait.h>

#include <csignal>

#include "base/process.hpp"
#include "base/thread.hpp"
#include "foundation/file_cache.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/json_store.hpp"
#include "support/sandbox.hpp"
#include "tui/console.hpp"

namespace qorvane::foundation {
namespace {

using test::put_file;

TEST(JsonStore, WhatIsNotJsonReadsAsTheFallback) {
  for (const char* content : {"", "{", "\"\xff\""}) EXPECT_EQ(load_json(put_file("a.json", content), 7), 7) << content;
  EXPECT_EQ(load_json("missing.json", 7), 7);
  // The fallback is for content that cannot be parsed. Valid JSON of another type is returned as
  // it is, so callers have to check the type themselves.
  EXPECT_EQ(load_json(put_file("a.json", "[]"), Json::object()), Json::array());
}

/// The copies that saves have set aside of `name`.
std::vector<Path> copies_of(const std::string& name) {
  std::vector<Path> copies;
  for (const Path& file : list_dir(".")) {
    if (file.filename().native().starts_with(name + ".corrupt-")) copies.push_back(file);
  }
  return copies;
}

TEST(JsonStore, ASaveSetsAsideWhatItCouldNotReadBack) {
  struct Case {
    std::string_view stored;
    Json written;
    bool damaged;
  };
  // Content counts as damaged when it cannot be parsed, or when an object would replace an array
  // or the reverse. Writing the number 7 over a valid array is an ordinary save and leaves no
  // copy.
  const Case cases[] = {
      {"", Json::object(), true},
      {"{\"a\": [1", Json::object(), true},
      {"[{\"a\": 1}]", Json::object(), true},
      {"{}", Json::array(), true},
      {"\"\xff\"", 7, true},
      {"{\"a\": 1}", Json::object(), false},
      {"[1]", Json::array({2}), false},
      {"[1]", 7, false},
  };
  int number = 0;
  for (const auto& [stored, written, damaged] : cases) {
    // A name of its own for each case keeps copies_of() from counting the copies of earlier ones.
    const std::string name = fmt::format("store{}.json", number++);
    put_file(name, stored);
    const std::string said = tui::console().capture([&] { save_json_atomic(name, written); });
    EXPECT_EQ(load_json(name), written);
    const std::vector<Path> copies = copies_of(name);
    ASSERT_EQ(copies.size(), damaged ? 1u : 0u) << stored;
    if (!damaged) continue;
    EXPECT_EQ(read_bytes(copies[0]), stored);
    EXPECT_EQ(fs::status(copies[0]).permissions(), fs::perms(0600));
    EXPECT_THAT(said, testing::HasSubstr(fmt::format("{} is unreadable or invalid. It was moved to {},", name,
                                                     copies[0].filename().native())));
  }
}

TEST(JsonStore, EachDamagedVersionKeepsItsOwnCopy) {
  for (const char* stored : {"{", "[", "{\"a\""}) {
    put_file("store.json", stored);
    save_json_atomic("store.json", Json::object());
  }
  Strings kept;
  for (const Path& copy : copies_of("store.json")) kept.push_back(read_bytes(copy));
  // The copies are compared as a set, since their names need not list them in the order they were
  // made.
  std::ranges::sort(kept);
  EXPECT_EQ(kept, (Strings{"[", "{", "{\"a\""}));
}

TEST(JsonStore, AFileThatCannotBeReadIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  put_file("unreadable.json", "{\"a\": 1}");
  fs::permissions("unreadable.json", fs::perms::none);
  EXPECT_THROW(save_json_atomic("unreadable.json", Json::object()), OsError);
  // The mode must be restored before the content can be read back to show that it survived.
  fs::permissions("unreadable.json", fs::perms(0600));
  EXPECT_EQ(read_bytes("unreadable.json"), "{\"a\": 1}");
  EXPECT_TRUE(copies_of("unreadable.json").empty());
}

TEST(JsonStore, AKilledWriterLeavesTheOldOrTheNewFile) {
  const Json old_value = std::string(300'000, 'a');
  const Json new_value = std::string(500'000, 'b');
  for (int round = 0; round < 20; ++round) {
    save_json_atomic("store.json", old_value);
    const pid_t writer = ::fork();
    while (writer == 0) save_json_atomic("store.json", new_value);
    // The child saves in an endless loop, and the delay of 0 to 19 ms lets the kill land at
    // different stages of a save. The values are large and differ in length, so a partial or mixed
    // file would equal neither.
    sleep_for(round * 1ms);
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    const Json found = load_json("store.json");
    ASSERT_TRUE(found == old_value || found == new_value);
  }
}

TEST(JsonLines, TheLogIsPrivateAndRotatesOnlyPastItsLimit) {
  for (const int record : {1, 2, 3}) EXPECT_TRUE(append_json_line("logs/a.jsonl", record, {.rotate_above = 2}));
  // Two records stay together under a limit of 2. The third moves both to the .1 file and starts a
  // new log, so a record is not split between files.
  EXPECT_EQ(read_bytes("logs/a.jsonl.1"), "1\n2\n");
  EXPECT_EQ(read_bytes("logs/a.jsonl"), "3\n");
  EXPECT_EQ(fs::status("logs/a.jsonl").permissions(), fs::perms(0600));
}

TEST(JsonLines, ATornLineDoesNotSwallowTheNextRecord) {
  write_bytes("log", "1\n[2,");
  EXPECT_TRUE(append_json_line("log", 3));
  // The torn record stays as a bad line of its own: a newline is added before the 3, which keeps
  // the new record readable.
  EXPECT_EQ(read_bytes("log"), "1\n[2,\n3\n");
}

TEST(JsonLines, ADanglingLinkIsNotWrittenThrough) {
  fs::create_symlink("target", "log");
  EXPECT_FALSE(append_json_line("log", 1));
  EXPECT_THROW(guard("log").run(), OsError);
  EXPECT_FALSE(path_exists("target"));
}

TEST(JsonLines, EachRecordGoesWhereTheNameLeadsWhateverHappenedToTheLogSinceTheLast) {
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* log;    ///< what the name holds after the second record; empty when it was refused
    const char* moved;  ///< what `moved` holds then
  };
  const std::vector<Case> cases{
      {"nothing", [] {}, "1\n2\n", ""},
      {"removed", [] { remove_file("log"); }, "2\n", ""},
      {"moved away", [] { rename_path("log", "moved"); }, "2\n", "1\n"},
      {"replaced", [] { rename_path(put_file("other", "x\n"), "log"); }, "x\n2\n", ""},
      {"made a link",
       [] {
         rename_path("log", "moved");
         fs::create_symlink("moved", "log");
       },
       "", "1\n"},
      {"left torn by another writer", [] { append_bytes("log", "[3,"); }, "1\n[3,\n2\n", ""},
      {"cut to nothing", [] { write_bytes("log", ""); }, "2\n", ""},
      {"opened to others", [] { fs::permissions("log", fs::perms(0644)); }, "1\n2\n", ""},
  };
  for (const Case& each : cases) {
    // Cases share these three names, so what the previous one left must go first.
    for (const char* name : {"log", "moved", "other"}) remove_file(name);
    ASSERT_TRUE(append_json_line("log", 1));
    each.change();
    EXPECT_EQ(append_json_line("log", 2), *each.log != 0) << each.what;
    if (*each.log != 0) {
      EXPECT_EQ(read_bytes("log"), each.log) << each.what;
      // symlink_status() looks at the name itself and does not follow a link, so this also rules
      // out that the log has become one.
      EXPECT_EQ(fs::symlink_status("log").permissions(), fs::perms(0600)) << each.what;
    }
    // A missing file and an empty one both read as "" here.
    EXPECT_EQ(try_read_bytes("moved").value_or(""), each.moved) << each.what;
  }
}

TEST(FileLock, AThreadMayOnlyGoUp) {
  const auto b = guard("b");
  // Locks are ordered by rank first and by name within a rank. With b held, a is refused and c is
  // allowed; a passes under the session rank, after which even d is refused at the default rank.
  // Two threads that both climb this order cannot wait for each other.
  EXPECT_THROW(guard("a").run(), LockOrderError);
  EXPECT_THROW(guard("b", LockRank::claim).run(), LockOrderError);
  guard("c").run();
  const auto a = guard("a", LockRank::session);
  EXPECT_THROW(guard("d").run(), LockOrderError);
}

TEST(FileLock, ExcludesOtherProcessesUntilTheOutermostScopeEnds) {
  // The flock program runs as another process and gives up at once when the lock is taken, so its
  // exit status tells whether others could get in.
  const auto free_for_others = [] { return run_process({"flock", "--nonblock", "a.lock", "true"}).ok(); };
  auto outer = guard("a.lock");
  fs::create_symlink("a.lock", "alias");
  // The link leads to the lock already held, so this is a nested scope of the same lock. Ending it
  // with run() must not release the file while outer is still open.
  guard("alias").run();
  EXPECT_FALSE(free_for_others());
  outer.run();
  EXPECT_TRUE(free_for_others());
}

TEST(FileLock, ThreadsLoseNoUpdate) {
  parallel_for("counter", 40, 4, [](size_t) {
    // The lock covers both the load and the save; otherwise two threads could read the same number
    // and one increment would be lost. The first run finds no file and counts from 0.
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
  // The handles are compared without dereferencing them: an unchanged file must give back what was
  // already loaded.
  EXPECT_EQ(get(), first);
  // "three" also differs from "one" in length, so the change shows even if both writes get the
  // same time stamp.
  put_file("a", "three");
  EXPECT_EQ(*get(), "three");
}

}  // namespace
}  // namespace qorvane::foundation
