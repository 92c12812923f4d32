#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include "base/fd.hpp"
#include "base/heap.hpp"
#include "base/lazy_library.hpp"
#include "base/locked.hpp"
#include "base/process.hpp"
#include "base/queue.hpp"
#include "base/signals.hpp"
#include "base/sole_fd.hpp"
#include "base/sqlite.hpp"
#include "base/thread.hpp"
#include "support/sandbox.hpp"

#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif

/// How many destructors of thread-locals the calling thread has put in the C library's list.
thread_local int thread_local_destructors = 0;

extern "C" int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* library) {
  using Register = int (*)(void (*)(void*), void*, void*);
  static const auto next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
  ++thread_local_destructors;
  return next(destructor, object, library);
}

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

TEST(Heap, TheWarmedSpaceIsInBeforeItIsUsedAndIsNotGivenBack) {
  const auto top = [] { return reinterpret_cast<uintptr_t>(sbrk(0)); };
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = top() & ~(page - 1);
  constexpr size_t warmed = 1 << 20;
  warm_main_heap(warmed).wait();
  if (top() == start) GTEST_SKIP() << "this allocator does not grow the heap (a sanitizer's)";
  // All but the last piece lies below the fence whatever the heap held before.
  const uintptr_t end = start + warmed - (64 << 10);
  std::vector<unsigned char> resident((end - start) / page);
  ASSERT_EQ(mincore(reinterpret_cast<void*>(start), end - start, resident.data()), 0);
  EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char bits) { return (bits & 1) == 0; }), 0);
  // Served from the warmed space, not from the top above it.
  constexpr size_t size = 200 << 10;
  void* const block = std::malloc(size);
  EXPECT_LE(reinterpret_cast<uintptr_t>(block) + size, end);
  std::free(block);
  EXPECT_GE(top(), end);
}

// A thread alive at exit whose id an ended thread of the process had is one the leak checker cannot find, so
// what only that thread's own storage points to would read as lost: naming a thread puts nothing there.
TEST(Thread, ANamedThreadKeepsNoDestructorOfItsOwn) {
  const std::string name = "a name longer than the system keeps";
  std::atomic<int> registered = -1;
  std::string seen;
  run_in_background(name, [&] {
    seen = thread_name();
    registered = thread_local_destructors;
  }).wait();
  EXPECT_EQ(seen, name);
  EXPECT_EQ(registered, 0);

  std::vector<int> each(2, -1);
  std::vector<std::string> names(2);
  parallel_for("workers", 2, 2, [&](size_t index) {
    names[index] = thread_name();
    each[index] = thread_local_destructors;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"workers", "workers"}));
  EXPECT_EQ(each, (std::vector<int>{0, 0}));

  std::string joined;
  int joined_registered = -1;
  named_thread(name, [&] {
    joined = thread_name();
    joined_registered = thread_local_destructors;
  }).join();
  EXPECT_EQ(joined, name);
  EXPECT_EQ(joined_registered, 0);
  EXPECT_EQ(thread_name(), "main");
}

/// What the thread that `start` starts points to from its own storage alone, looked for by the leak checker while
/// the thread waits, once the thread has the id of one that has just ended: 1 when it reads as lost, 0 when found,
/// nullopt when no thread could be put on an ended one's id (that takes the right to set the next id).
template <class Start>
std::optional<int> leaks_from_storage_on_a_reused_id([[maybe_unused]] Start start) {
#if __has_feature(address_sanitizer)
  static thread_local char* only_here = nullptr;
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::atomic<pid_t> ended = 0;
    std::thread([&] { ended = gettid(); }).join();
    // Other processes take ids too: the thread below gets the ended one's only when none came in between.
    const Fd next(::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC));
    if (!next || !write_all(next.get(), std::to_string(ended - 1))) return std::nullopt;
    std::atomic<pid_t> reused = 0;
    const Event ready;
    const Event stop;
    const Event done = start([&] {
      only_here = new char[64];
      reused = gettid();
      ready.set();
      stop.wait();
      delete[] std::exchange(only_here, nullptr);
    });
    ready.wait();
    const int leaks = reused == ended ? __lsan_do_recoverable_leak_check() : -1;
    stop.set();
    done.wait();
    if (leaks >= 0) return leaks;
  }
#endif
  return std::nullopt;
}

// The leak checker cannot find a thread alive at exit whose id an ended thread of the process had: what only its
// own storage points to must still be found, however the program started the thread.
TEST(Thread, WhatAThreadOnAnEndedThreadsIdHoldsIsFoundByTheLeakCheck) {
  const auto named_and_detached = [](std::function<void()> work) {
    const Event done;
    named_thread("probe", [work, done] {
      work();
      done.set();
    }).detach();
    return done;
  };
  const auto background = [](std::function<void()> work) { return run_in_background("probe", std::move(work)); };
  const std::optional<int> named = leaks_from_storage_on_a_reused_id(named_and_detached);
  if (!named) GTEST_SKIP() << "no leak checker, or no right to choose a thread's id";
  EXPECT_EQ(named, 0);
  EXPECT_EQ(leaks_from_storage_on_a_reused_id(background), 0);
}

bool blocks(int signal) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// The pieces are handed to a thread that makes the others: each must still get a thread of its own, new, at once,
// with the signals its asker blocks, and a piece that fails ends only itself.
TEST(Thread, EachPieceGetsANewThreadWithItsAskersSignals) {
  constexpr int pieces = 24;
  std::atomic<int> running = 0;
  const Event all_running;
  Locked<std::set<pid_t>> threads;
  std::atomic<int> blocked = 0;
  std::vector<Event> done;
  std::mutex asked;
  const auto ask = [&](bool block) {
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &usr2, nullptr);
    for (int index = 0; index < pieces / 2; ++index) {
      const Event piece = run_in_background("piece", [&, block, index] {
        threads.lock()->insert(gettid());
        if (blocks(SIGUSR2) == block) ++blocked;
        if (++running == pieces) all_running.set();
        all_running.wait_for(60s);
        if (index % 3 == 0) throw Error("a piece that fails");
      });
      const std::lock_guard lock(asked);
      done.push_back(piece);
    }
  };
  std::thread(ask, true).join();
  ask(false);
  for (const Event& piece : done) EXPECT_TRUE(piece.wait_for(60s));
  EXPECT_TRUE(all_running.is_set());
  EXPECT_EQ(blocked, pieces);
  EXPECT_EQ(threads.lock()->size(), size_t{pieces});
  EXPECT_FALSE(threads.lock()->contains(gettid()));
}

TEST(Thread, AForkedChildStillRunsBackgroundWork) {
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the thread checker does not start threads in a forked child";
#endif
  run_in_background("before", [] {}).wait();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(run_in_background("in the child", [] {}).wait_for(30s) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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

TEST(Process, TheExecutableOfAProcessIsNamedAlsoOnceAnUpdateReplacedIt) {
  const Path program = current_dir() / "program";
  fs::copy_file("/bin/sleep", program);
  const Child child = spawn({.argv = {program.native(), "30"}});
  EXPECT_TRUE(test::eventually([&] { return executable_of(child.pid()) == program; }));
  // As an update puts a new build in place: a file of its own renamed over the old.
  fs::copy_file("/bin/sleep", current_dir() / "program.new");
  fs::rename(current_dir() / "program.new", program);
  std::error_code error;
  ASSERT_TRUE(fs::read_symlink(fmt::format("/proc/{}/exe", child.pid()), error).native().ends_with(" (deleted)"));
  EXPECT_EQ(executable_of(child.pid()), program);
  EXPECT_EQ(executable_of(::getpid()), fs::read_symlink("/proc/self/exe"));
  child.signal(SIGKILL);
  child.wait(5s);
}

TEST(Process, ADeathSignalComesWhenTheParentEndsAndNotItsThread) {
  const Path log = current_dir() / "signals.log";
  const std::string script =
      "trap 'echo term; exit 0' TERM; trap 'echo usr1; exit 0' USR1; echo up; while :; do sleep 0.05; done";
  // In a process of its own that then ends, as a nested instance killed outright would.
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    const Fd out(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    spawn({.argv = {"sh", "-c", script}, .out = out.get(), .death_signal = SIGTERM});
    while (read_text(log).value_or("").empty()) usleep(1000);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(test::eventually([&] { return read_text(log).value_or("") == "up\nterm\n"; }))
      << read_text(log).value_or("");

  // The kernel ties the signal to the thread that forks, and one that ends early must not set it off.
  const Fd out(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  std::optional<Child> child;
  pid_t thread_id = 0;
  std::thread([&] {
    thread_id = gettid();
    child = spawn({.argv = {"sh", "-c", script}, .out = out.get(), .death_signal = SIGTERM});
  }).join();
  ASSERT_TRUE(child);
  ASSERT_TRUE(test::eventually([&] { return !path_exists(fmt::format("/proc/self/task/{}", thread_id)); }));
  ASSERT_TRUE(test::eventually([&] { return read_text(log).value_or("") == "up\n"; }));
  child->signal(SIGUSR1);
  EXPECT_EQ(child->wait(10s), 0);
  EXPECT_EQ(read_text(log).value_or(""), "up\nusr1\n");
  EXPECT_THROW(spawn({.argv = {"no-such-program"}, .death_signal = SIGTERM}), OsError);
}

TEST(Process, ADeathSignalComesAlsoWhenTheParentEndsAsTheChildStarts) {
  for (int round = 0; round < 5; ++round) {
    Pipe report = make_pipe();
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      // Ends before the child has asked for the signal, most of the time.
      const Child child = spawn({.argv = {"sleep", "30"}, .death_signal = SIGTERM});
      write_all(report.write.get(), std::to_string(child.pid()));
      _exit(0);
    }
    report.write.reset();
    const auto child = static_cast<pid_t>(parse_int(read_all(report.read.get())).value_or(0));
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(parent, nullptr, 0), parent);
    // An orphan that has ended may wait a while for init to collect it.
    const auto ended = [&] {
      const std::optional<std::string> status = read_text(fmt::format("/proc/{}/status", child));
      return !status || contains(*status, "State:\tZ");
    };
    EXPECT_TRUE(test::eventually(ended)) << "round " << round;
  }
}

TEST(Fd, SendingToAPeerThatHasGoneFailsWithoutASignal) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const Fd ours(ends[0]);
  Fd theirs(ends[1]);
  const std::string big(1 << 20, 'x');  // more than the pair holds: the sending waits for the reader
  std::thread reader([&] { EXPECT_EQ(read_all(theirs.get()).size(), big.size()); });
  EXPECT_TRUE(send_all(ours.get(), big));
  ::shutdown(ours.get(), SHUT_WR);
  reader.join();
  theirs.reset();
  EXPECT_FALSE(send_all(ours.get(), "after the peer has gone"));  // SIGPIPE would end the test here
}

TEST(SoleFd, AChildForkedWithoutExecHoldsNoneOfThemAndKeepsItsOwn) {
  SolePipe lifeline = make_sole_pipe(PipeEnd::write);
  Pipe own = make_pipe();  // a plain descriptor, as the child's own code would use
  Pipe report = make_pipe();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct stat held{};
    const bool null = ::fstat(lifeline.ours.get(), &held) == 0 && S_ISCHR(held.st_mode);
    const bool kept = ::write(own.write.get(), "x", 1) == 1;
    ::write(report.write.get(), null && kept ? "y" : "n", 1);
    while (true) ::pause();
  }
  report.write.reset();
  EXPECT_EQ(read_some(report.read.get()), "y") << "its copy is the null device under the same number";
  EXPECT_EQ(read_some(own.read.get()), "x");
  // The child lives on, and the reader still sees the end once we let go.
  lifeline.ours.reset();
  ASSERT_TRUE(wait_readable(lifeline.theirs.get(), 5s));
  EXPECT_EQ(read_some(lifeline.theirs.get()), std::nullopt);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(SoleFd, ASocketThatItsOwnCodeClosesIsLetGoWhileItIsThatSocket) {
  const auto pair = [] {
    std::array<int, 2> ends{};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
    return ends;
  };
  std::array<int, 2> served = pair();
  ASSERT_EQ(open_sole_socket([&] { return served[0]; }), served[0]);
  const Fd peer(served[1]);
  // One that its code closed, whose number then names another socket: the child keeps that one.
  std::array<int, 2> lapsed = pair();
  ASSERT_EQ(open_sole_socket([&] { return lapsed[0]; }), lapsed[0]);
  const Fd lapsed_peer(lapsed[1]);
  std::array<int, 2> reused = pair();
  ::close(lapsed[0]);
  ASSERT_EQ(::dup3(reused[0], lapsed[0], O_CLOEXEC), lapsed[0]);
  ::close(reused[0]);
  const Fd reused_peer(reused[1]);
  Pipe report = make_pipe();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct stat held{};
    const bool null = ::fstat(served[0], &held) == 0 && S_ISCHR(held.st_mode);
    const bool kept = ::write(lapsed[0], "x", 1) == 1;
    ::write(report.write.get(), null && kept ? "y" : "n", 1);
    while (true) ::pause();
  }
  report.write.reset();
  EXPECT_EQ(read_some(report.read.get()), "y");
  EXPECT_EQ(read_some(reused_peer.get()), "x");
  // The peer sees the end once we close ours, though the child lives on.
  ::close(served[0]);
  ASSERT_TRUE(wait_readable(peer.get(), 5s));
  EXPECT_EQ(read_some(peer.get()), std::nullopt);
  ::close(lapsed[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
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

TEST(Files, PathsThatExistResolveAsThoseThatDoNot) {
  const Path root = real_path(current_dir());
  fs::create_directories("real/inner");
  test::put_file("real/inner/file", "x");
  fs::create_symlink("real/inner", "short");
  fs::create_symlink(root / "short", "absolute");
  fs::create_symlink("../inner/file", "real/inner/up");
  const std::vector<std::pair<Path, Path>> cases{
      {root / "short/file", root / "real/inner/file"},
      {root / "absolute/../inner", root / "real/inner"},  // ".." is taken after the link, as the kernel does
      {root / "short/up", root / "real/inner/file"},
      {root / "short//./file", root / "real/inner/file"},
      {root / "short/missing/x", root / "real/inner/missing/x"},
      {root / "real/inner/file/x", root / "real/inner/file/x"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(real_path(given), expected) << given;
}

TEST(Files, ANameWithANulNamesNoFile) {
  test::put_file("secret", "x");
  EXPECT_THROW(read_bytes(std::string("secret\0.txt", 11)), OsError);
}

TEST(Files, OnlyTheTemporaryFileOfAnAtomicWriteIsDebris) {
  const std::pair<const char*, bool> cases[] = {
      {".store.json.0123456789ab.tmp", true},  {".store.json.0123456789AB.tmp", false},
      {".store.json.0123456789a.tmp", false},  {".store.json.mine.tmp", false},
      {".other.json.0123456789ab.tmp", false}, {"store.json.0123456789ab.tmp", false}};
  for (const auto& [name, debris] : cases) EXPECT_EQ(is_write_debris(name, "store.json"), debris) << name;
  test::put_file(".store.json.0123456789ab.tmp", "cut off");
  test::put_file(".store.json.mine.tmp", "kept");
  remove_write_debris("store.json");
  EXPECT_FALSE(path_exists(".store.json.0123456789ab.tmp"));
  EXPECT_TRUE(path_exists(".store.json.mine.tmp"));
}

TEST(Files, NamesAreListedAsThePathsAre) {
  fs::create_directories("folder/.hidden");
  for (const char* name : {"b.json", ".json", "a b", "c"}) test::put_file(Path("folder") / name, "x");
  fs::create_symlink("nowhere", "folder/link");
  std::vector<std::string> from_paths;
  for (const Path& entry : list_dir("folder")) from_paths.push_back(entry.filename());
  EXPECT_EQ(list_names("folder"), from_paths);
  EXPECT_EQ(from_paths.size(), 6U);
  EXPECT_TRUE(list_names("missing").empty());
  EXPECT_TRUE(list_names("folder/c").empty());
  EXPECT_EQ(list_names("folder", "."), (std::vector<std::string>{".hidden", ".json"}));
  EXPECT_TRUE(list_names("folder", "d").empty());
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

/// The message of the Error that `find` throws, or "" when it finds the function.
std::string failure_to_find(LazyLibrary& library, const char* name) {
  try {
    return library.find(name) ? "" : "null";
  } catch (const Error& error) {
    return error.what();
  }
}

TEST(LazyLibrary, SaysWhichLibraryOrFunctionIsMissing) {
  LazyLibrary absent("libqorvane-absent.so.1");
  EXPECT_TRUE(failure_to_find(absent, "f").starts_with("cannot load libqorvane-absent.so.1: "));
  LazyLibrary sqlite("libsqlite3.so.0");
  EXPECT_EQ(failure_to_find(sqlite, "sqlite3_libversion"), "");
  EXPECT_EQ(failure_to_find(sqlite, "sqlite3_no_such_function"), "libsqlite3.so.0 lacks sqlite3_no_such_function");
}

}  // namespace
}  // namespace qorvane
