#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>

#include "base/fd.hpp"
#include "base/hash.hpp"
#include "safety/install_updates.hpp"
#include "support/sandbox.hpp"

namespace qorvane::safety::store_guard {
namespace {

using test::put_file;

Inode inode_of(const Path& path) {
  struct stat status{};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return {status.st_dev, status.st_ino};
}

/// A folder of the install with one file, watched as a look would have it watched.
struct Watched {
  explicit Watched(const std::string& name)
      : folder(test::sandbox() / name), file(put_file(folder / "prompt.md", "as shipped")), inode(inode_of(file)) {}
  void watch() { install.watch({folder}, {}, {{file, inode}}); }
  /// Whether a look that began at `mark` may still skip the file.
  bool skippable(std::optional<uint64_t> mark) { return install.disturbances() == mark && install.quiet(inode); }

  Path folder;
  Path file;
  Inode inode;
  InstallWatch install;
};

/// Writes through a shared mapping that is left in place, so that the file is never closed for the watch to hear.
void write_through_mapping(const Path& path) {
  const Fd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(file);
  void* bytes = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
  ASSERT_NE(bytes, MAP_FAILED);
  std::memcpy(bytes, "EDIT", 4);
}

TEST(InstallWatch, AQuietFileIsLookedAtAgainAfterAnyWriteThroughWhicheverName) {
  const Path elsewhere = test::sandbox() / "elsewhere";
  const std::pair<const char*, std::function<void(const Path&)>> writes[] = {
      {"through a shared mapping", write_through_mapping},
      {"through a link elsewhere", [&](const Path&) { write_through_mapping(elsewhere); }},
      {"a mode set through a link elsewhere", [&](const Path&) { ::chmod(elsewhere.c_str(), 0700); }},
      {"cut short without an open", [&](const Path&) { ::truncate(elsewhere.c_str(), 1); }},
      {"a time set", [](const Path& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }},
      {"a new name beside it", [](const Path& path) { put_file(path.parent_path() / "new.md", ""); }},
  };
  int round = 0;
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    Watched install("install" + std::to_string(round++));
    // A name outside the install's folders, made before the watch began.
    ::unlink(elsewhere.c_str());
    ASSERT_EQ(::link(install.file.c_str(), elsewhere.c_str()), 0);
    install.watch();
    const std::optional<uint64_t> mark = install.install.disturbances();
    if (!mark) GTEST_SKIP() << "this kernel may open a file without telling its watch: nothing is skipped";
    ASSERT_TRUE(install.skippable(mark));
    write(install.file);
    EXPECT_FALSE(install.skippable(mark));
  }
}

TEST(InstallWatch, AFileThatAMappingCouldWriteAsItIsWatchedIsNeverQuiet) {
  Watched install("mapped before");
  const Fd file(::open(install.file.c_str(), O_RDWR | O_CLOEXEC));
  void* bytes = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
  ASSERT_NE(bytes, MAP_FAILED);
  ::close(file.get());  // the mapping keeps the file open for writing
  install.watch();
  EXPECT_FALSE(install.install.quiet(install.inode));

  // Once nothing writes to it, a file watched again becomes quiet, and the look that follows reads it whole.
  ::munmap(bytes, 4);
  const std::optional<uint64_t> before = install.install.disturbances();
  install.install.watch({install.folder}, {}, {});
  install.watch();
  EXPECT_TRUE(install.install.quiet(install.inode));
  EXPECT_NE(install.install.disturbances(), before);
}

TEST(InstallWatch, AFileHeldOpenForWritingIsLookedAtWhileItIsAndOneOpenedToReadIsNot) {
  // A write through a mapping raises no notice: the wait ends all the same while a writer holds the file, whether
  // it opened the file before the watch began or after, and goes on where the file was only opened to read it.
  const std::pair<const char*, int> opens[] = {
      {"a writer before", O_RDWR}, {"a writer after", O_RDWR}, {"a reader after", O_RDONLY}};
  int round = 0;
  for (const auto& [what, mode] : opens) {
    SCOPED_TRACE(what);
    Watched install("held open" + std::to_string(round));
    Fd opened;
    if (round == 0) opened = Fd(::open(install.file.c_str(), mode | O_CLOEXEC));
    install.watch();
    if (round > 0) opened = Fd(::open(install.file.c_str(), mode | O_CLOEXEC));
    ASSERT_TRUE(opened);
    auto waited = std::async(std::launch::async, [&] { return install.install.wait(); });
    const bool ended = waited.wait_for(mode == O_RDWR ? 5s : 1s) == std::future_status::ready;
    if (!ended) put_file(install.folder / "wake.md", "");  // a name that counts ends the wait in any case
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(ended, mode == O_RDWR);
    ++round;
  }
}

/// Runs the watch's wait long enough for its checks of the files opened since to come, then ends it.
void let_the_checks_run(Watched& install) {
  auto waited = std::async(std::launch::async, [&] { return install.install.wait(); });
  if (waited.wait_for(350ms) != std::future_status::ready) put_file(install.folder / "wake.md", "");
  EXPECT_TRUE(waited.get());
}

TEST(InstallWatch, AFileOpenedSinceItsWatchBeganIsQuietAgainOnlyOnceFoundWithoutAWriterAndNotOpenedSince) {
  struct Case {
    const char* what;
    int mode;
    bool stays_open;
    bool opened_as_it_is_read;  ///< again, between the start of the look and its end
    bool quiet_again;
  };
  const Case cases[] = {
      {"read and closed", O_RDONLY, false, false, true},
      {"still open to read", O_RDONLY, true, false, true},
      {"held open for writing", O_RDWR, true, false, false},
      {"opened again as the look read it", O_RDONLY, false, true, false},
  };
  int round = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    Watched install("opened since" + std::to_string(round++));
    install.watch();
    if (!install.install.disturbances()) GTEST_SKIP() << "this kernel may open a file without telling its watch";
    Fd opened(::open(install.file.c_str(), each.mode | O_CLOEXEC));
    ASSERT_TRUE(opened);
    void* mapped =
        each.mode == O_RDWR ? ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, opened.get(), 0) : MAP_FAILED;
    if (!each.stays_open) opened = Fd();
    (void)install.install.disturbances();  // as a look begins, every notice read
    EXPECT_FALSE(install.install.quiet(install.inode));
    let_the_checks_run(install);
    const std::set<Inode> without_writer = install.install.without_writer();
    if (each.opened_as_it_is_read) ::close(::open(install.file.c_str(), O_RDONLY | O_CLOEXEC));
    install.install.quiet_again({without_writer.begin(), without_writer.end()});
    EXPECT_EQ(install.install.quiet(install.inode), each.quiet_again);
    if (mapped != MAP_FAILED) ::munmap(mapped, 4);
    // Quiet again, it is looked at again after the next write through a mapping, as it was first.
    if (!each.quiet_again) continue;
    const std::optional<uint64_t> mark = install.install.disturbances();
    ASSERT_TRUE(install.skippable(mark));
    write_through_mapping(install.file);
    EXPECT_FALSE(install.skippable(mark));
  }
}

TEST(InstallWatch, AMountOverAQuietFileIsLookedAtAgain) {
  // In a mount table of this test's own, so that nothing else sees the mount.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount table of its own can be had here";
  Watched install("mounted over");
  const Path other = put_file(test::sandbox() / "other.md", "another file");
  install.watch();
  const std::optional<uint64_t> mark = install.install.disturbances();
  ASSERT_TRUE(install.skippable(mark));
  ASSERT_EQ(::mount(other.c_str(), install.file.c_str(), nullptr, MS_BIND, nullptr), 0);
  EXPECT_FALSE(install.skippable(mark));
}

/// An install that holds just what its update wrote, and each way another process departs from it.
TEST(UpdateRecord, AnInstallDepartsFromItsUpdatesRecordByAnyNameOrByteNotWrittenAsRecorded) {
  const UpdateRecord record{.entries = {{"bin/program", sha256_hex("new program")},
                                        {"share/data", std::nullopt},
                                        {"share/data/a.md", sha256_hex("a")},
                                        {"share/data/own", std::nullopt},
                                        {"share/data/own/store.json", sha256_hex("{}")}},
                            .replaced = {"bin/program", "share/data"}};
  const struct Case {
    const char* name;
    std::function<void(const Path&)> change;
    std::optional<std::string> departs;
  } cases[] = {
      {"as written", [](const Path&) {}, std::nullopt},
      {"a file added", [](const Path& prefix) { put_file(prefix / "share/data/planted.py", "x"); },
       "share/data/planted.py"},
      {"other bytes", [](const Path& prefix) { put_file(prefix / "share/data/a.md", "b"); }, "share/data/a.md"},
      {"a file gone", [](const Path& prefix) { fs::remove(prefix / "share/data/a.md"); }, "share/data/a.md"},
      {"the executable", [](const Path& prefix) { put_file(prefix / "bin/program", "the model"); }, "bin/program"},
      {"a link for a file",
       [](const Path& prefix) {
         fs::remove(prefix / "share/data/a.md");
         fs::create_symlink("/etc/hostname", prefix / "share/data/a.md");
       },
       "share/data/a.md"},
      {"left to its own store", [](const Path& prefix) { put_file(prefix / "share/data/own/store.json", "[]"); },
       std::nullopt},
  };
  for (const Case& each : cases) {
    const Path prefix = test::sandbox() / each.name;
    put_file(prefix / "bin/program", "new program");
    put_file(prefix / "share/data/a.md", "a");
    put_file(prefix / "share/data/own/store.json", "{}");
    each.change(prefix);
    EXPECT_EQ(departs_from(record, prefix, {"share/data/own"}), each.departs) << each.name;
  }
}

TEST(UpdateRecord, IsReadOnlyFromTheSealedRecordThatTheHolderPublishes) {
  EXPECT_FALSE(update_record_of(::getpid()));
  const UpdateRecord record{.entries = {{"share/data", std::nullopt}, {"share/data/a.md", sha256_hex("a")}},
                            .replaced = {"share/data"}};
  {
    // A memory file of the same name that anyone could still write is no record.
    const Fd open(::memfd_create("qorvane-update-record", MFD_CLOEXEC));
    const std::string text = R"({"entries":{"x":null},"replaced":["x"]})";
    ASSERT_EQ(::write(open.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_FALSE(update_record_of(::getpid()));
  }
  const Fd published = publish_update_record(record);
  ASSERT_TRUE(published);
  const auto read = update_record_of(::getpid());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->entries, record.entries);
  EXPECT_EQ(read->replaced, record.replaced);
}

}  // namespace
}  // namespace qorvane::safety::store_guard
