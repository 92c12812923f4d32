#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>

#include "base/hash.hpp"
#include "base/thread.hpp"
#include "context/snapshot/records.hpp"
#include "context/snapshot/store.hpp"
#include "support/sandbox.hpp"

/// The largest block asked of the allocator while a test watches.
namespace {
std::atomic<bool> watching_allocations{false};
std::atomic<size_t> largest_allocation{0};
}  // namespace

void* operator new(size_t size) {
  if (watching_allocations.load(std::memory_order_relaxed) && size > largest_allocation.load())
    largest_allocation = size;
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return ::operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }

namespace qorvane::context {
namespace {

class Snapshots : public testing::Test {
 protected:
  static SnapshotCall call(const std::string& text) {
    return {.system_prompt = "prompt", .messages = Json::array({text}), .tool_schemas = Json::array()};
  }
  size_t blob_count() const { return list_dir(root / "blobs").size(); }
  Path manifest(const char* conversation) const { return snapshot::manifest_path(root, "s", conversation); }

  const Path root = test::sandbox() / "contexts";
  ContextSnapshotStore store{root, {.max_conversations = 2}};
};

TEST_F(Snapshots, CallsComeBackNewestFirstAndShareTheirBlobs) {
  EXPECT_THROW(store.load_conversation("s"), ContextSnapshotNotFound);
  store.append_call("s", "turn", call("one"));
  SnapshotCall second = call("two");
  second.call_id = "second";
  store.append_call("s", "turn", second);
  EXPECT_THROW(store.append_call("s", "turn", second), ContextSnapshotError);
  // Nor does the call before it in the same append leave anything behind, not even half written.
  const SnapshotCall both[] = {call("fresh"), second};
  EXPECT_THROW(store.append_calls("s", "turn", both), ContextSnapshotError);
  second = call("three");
  second.metadata = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(store.append_call("s", "turn", second), ContextSnapshotSerializationError);

  const SnapshotConversation turn = store.load_conversation("s");
  EXPECT_EQ(store.load_call(turn).messages[0].str(), "two");
  EXPECT_EQ(store.load_call(turn, 2).messages[0].str(), "one");
  EXPECT_THROW(store.load_call(turn, 3), ContextSnapshotNotFound);
  EXPECT_EQ(blob_count(), 4u);
  EXPECT_EQ(fs::status(manifest("turn")).permissions(), fs::perms(0600));
}

TEST_F(Snapshots, AValueLikeTheLastOneIsStoredAsItsOwnCanonicalText) {
  // Each differs from the one before only where its text does: a number of the other kind, a zero's sign, a member
  // at the depth that is serialised apart, below it, or moved.
  const char* steps[] = {
      R"({"budget":{"rows":[1,2],"window":{"input":1}},"loop":1})",
      R"({"budget":{"rows":[1,2],"window":{"input":1.0}},"loop":1})",
      R"({"budget":{"rows":[1,2.0],"window":{"input":1.0}},"loop":1})",
      R"({"budget":{"rows":[1,2.0],"window":{"input":-0.0}},"loop":1})",
      R"({"budget":{"rows":[1,2.0],"window":{"input":0.0}},"loop":true})",
      R"({"loop":true,"budget":{"window":{"input":0.0},"rows":[1,2.0],"more":{}}})",
      R"({"loop":true,"budget":{"window":{"input":0.0},"rows":[1,2.0],"more":{}}})",
  };
  for (const char* text : steps) {
    SnapshotCall next = call("step");
    next.metadata = Json::parse(text);
    next.system_sections = Json::parse(text)["budget"];
    store.append_call("s", "turn", next);
    const Json record = store.load_conversation("s").calls.back();
    for (const auto& [field, value] :
         {std::pair{"metadata_blob", next.metadata}, {"system_sections_blob", next.system_sections}}) {
      EXPECT_EQ(read_bytes(root / "blobs" / (record[field].str() + ".json")), snapshot::canonical_json(value)) << text;
    }
  }
}

TEST_F(Snapshots, AManifestStaysCanonicalHoweverItsCallsWereRead) {
  SnapshotCall first = call("one");
  first.call_id = "caf\u00e9 \"quoted\"";
  store.append_call("s", "turn", first);
  ContextSnapshotStore(root).append_call("s", "turn", call("two"));
  store.append_call("s", "turn", call("three"));
  store.append_call("s", "turn", call("four"));
  const std::string bytes = read_bytes(manifest("turn"));
  EXPECT_EQ(bytes, snapshot::canonical_json(Json::parse(bytes)));
  const SnapshotConversation turn = store.load_conversation("s");
  ASSERT_EQ(turn.calls.size(), 4u);
  EXPECT_EQ(store.load_call(turn, 4).call_id, first.call_id);
}

TEST_F(Snapshots, TheLeastRecentlyUpdatedGoesWithTheBlobsOnlyItUsed) {
  store.append_call("s", "a", call("a"));
  store.append_call("other", "b", call("b"));
  store.append_call("s", "a", call("a"));
  store.append_call("s", "c", call("c"));
  EXPECT_TRUE(store.list_conversations("other").empty());
  EXPECT_FALSE(path_exists(snapshot::session_dir(root, "other")));
  EXPECT_EQ(store.list_conversations("s").front().conversation_id, "c");
  EXPECT_EQ(blob_count(), 4u);

  ContextSnapshotStore small(root, {.max_bytes = 15'000});
  small.append_call("s", "d", call(repeat("d", 10'000)));
  small.append_call("s", "e", call(repeat("e", 10'000)));
  EXPECT_EQ(small.list_conversations("s").size(), 1u);
  EXPECT_EQ(blob_count(), 3u);
}

TEST_F(Snapshots, AnotherWriterIsNoticedThoughThisOneKeepsCount) {
  store.append_call("s", "a", call("a"));
  store.append_call("s", "b", call("b"));
  ContextSnapshotStore(root).append_call("s", "c", call("c"));
  // Counted alone, this writer would find two conversations and leave the store as it is.
  store.append_call("s", "b", call("b2"));
  EXPECT_EQ(store.list_conversations("s").size(), 2u);
  EXPECT_FALSE(is_file(manifest("a")));
  EXPECT_FALSE(is_file(root / "blobs" / (sha256_hex(R"(["a"])") + ".json")));
}

TEST_F(Snapshots, ValuesRepeatedInEveryStepAreKeptOnceAndOldManifestsStillRead) {
  // A manifest of the first version: the call's values inline.
  Json old_call = Json::object({{"call_id", "old"}, {"metadata", "inline"}, {"system_sections", nullptr}});
  snapshot::ensure_dir(root / "blobs");
  for (size_t i = 0; i < 3; ++i)
    old_call.set(snapshot::blob_fields[i], snapshot::put_blob(root, i == 1 ? R"(["old"])" : "\"old\""));
  snapshot::ensure_dir(snapshot::session_dir(root, "s"));
  snapshot::write_record(
      manifest("turn"),
      Json::object(
          {{"schema_version", 1}, {"session_id", "s"}, {"conversation_id", "turn"}, {"calls", Json::array({old_call})}})
          .compact());

  SnapshotCall step = call("new");
  step.metadata = Json::object({{"budget", repeat("b", 100'000)}});
  step.system_sections = Json::array({repeat("s", 20'000)});
  const auto manifest_size = [&] { return fs::file_size(manifest("turn")); };
  store.append_call("s", "turn", step);
  const auto after_one = manifest_size();
  for (const char* text : {"two", "three"}) {
    step.messages = Json::array({text});
    store.append_call("s", "turn", step);
  }
  EXPECT_LT(manifest_size() - after_one, 2 * 1'000u);  // two calls, of 120 kB each
  store.append_call("s", "other", call("retention ran"));

  const SnapshotConversation turn = store.load_conversation("s", "turn");
  ASSERT_EQ(turn.calls.size(), 4u);
  EXPECT_EQ(store.load_call(turn, 4).metadata, Json("inline"));
  EXPECT_EQ(store.load_call(turn, 4).messages[0].str(), "old");
  const SnapshotCall newest = store.load_call(turn);
  EXPECT_EQ(newest.metadata, step.metadata);
  EXPECT_EQ(newest.system_sections, step.system_sections);
  EXPECT_TRUE(newest.gateway_context_receipt.is_null());
}

TEST_F(Snapshots, DamageIsReportedAndSuspendsCollection) {
  store.append_call("s", "a", call("a"));
  write_bytes(manifest("a"), "{");
  store.append_call("s", "b", call("b"));
  EXPECT_EQ(store.list_conversations("s").size(), 1u);
  EXPECT_THROW(store.load_conversation("s", "a"), ContextSnapshotCorrupt);
  EXPECT_EQ(blob_count(), 4u);

  write_bytes(root / "blobs" / (sha256_hex(R"(["b"])") + ".json"), R"(["x"])");
  EXPECT_THROW(store.load_call(store.load_conversation("s")), ContextSnapshotCorrupt);
  EXPECT_THROW(store.append_call("s", "c", call("b")), ContextSnapshotCorrupt);
}

TEST_F(Snapshots, ARepeatedValueWhoseBlobWentIsStoredAgain) {
  store.append_call("s", "a", call("a"));
  ASSERT_TRUE(remove_file(root / "blobs" / (sha256_hex(R"("prompt")") + ".json")));
  store.append_call("s", "a", call("b"));
  EXPECT_EQ(store.load_call(store.load_conversation("s")).system_prompt, Json("prompt"));
}

TEST_F(Snapshots, TheIndexOfALargeStoreNeverHidesAChange) {
  SnapshotCall large = call("a1");
  large.call_id = repeat("m", 2 << 20);
  store.append_call("s", "a", large);
  ContextSnapshotStore(root).append_call("s", "b", call("b1"));
  ASSERT_TRUE(is_file(root / ".retention"));
  store.append_call("s", "b", call("b2"));

  ContextSnapshotStore(root).append_call("s", "c", call("c1"));
  EXPECT_EQ(blob_count(), 6u);
}

/// A new store stands for a new process, which knows the store only from its index.
TEST_F(Snapshots, TheNextProcessNoticesWhatOthersChanged) {
  const SnapshotLimits three{.max_conversations = 3};
  const struct {
    const char* change;
    std::function<void()> make;
  } cases[] = {
      {"another process appended and left no pass of its own",
       [&] {
         const std::string pass = read_bytes(root / ".retention");
         ContextSnapshotStore(root, three).append_call("s", "c", call("c"));
         write_bytes(root / ".retention", pass);
       }},
      {"a manifest was added to a folder by hand", [&] { fs::copy_file(manifest("a"), manifest("c")); }},
      {"a folder was added by hand",
       [&] {
         fs::create_directories(snapshot::session_dir(root, "t"));
         fs::copy_file(manifest("a"), snapshot::manifest_path(root, "t", "c"));
       }},
  };
  for (const auto& [change, make] : cases) {
    SCOPED_TRACE(change);
    remove_tree(root);
    ContextSnapshotStore(root, three).append_call("s", "a", call("a"));
    ContextSnapshotStore(root, three).append_call("s", "b", call("b"));
    make();
    // Taken at its index's word, the store would hold three conversations and keep them all.
    ContextSnapshotStore(root, three).append_call("other", "d", call("d"));
    size_t stored = 0;
    for (const Path& folder : list_dir(root / "sessions")) stored += list_dir(folder).size();
    EXPECT_EQ(stored, 3u);
  }
}

TEST_F(Snapshots, NothingIsDeletedOnStaleKnowledge) {
  for (const bool same_process : {true, false}) {
    SCOPED_TRACE(same_process ? "the process that wrote it" : "the next process");
    remove_tree(root);
    ContextSnapshotStore first(root, {.max_conversations = 2});
    first.append_call("s", "a", call("a"));
    first.append_call("s", "b", call("b"));
    first.settle();
    // Edited in place, so that no folder shows it: b now needs a's messages too.
    Json edited = Json::parse(read_bytes(manifest("b")));
    Json borrowed = edited["calls"][0];
    borrowed.set("call_id", "borrowed").set("messages_blob", sha256_hex(R"(["a"])"));
    edited.slot("calls").push_back(borrowed);
    write_bytes(manifest("b"), edited.compact());

    ContextSnapshotStore next(root, {.max_conversations = 2});
    (same_process ? first : next).append_call("s", "c", call("c"));
    EXPECT_FALSE(is_file(manifest("a")));
    EXPECT_EQ(store.load_call(store.load_conversation("s", "b"), 1).messages, Json::array({"a"}));
  }
}

/// A change that leaves no trace in the stamps, such as a blob put back with its folder's time, shows that
/// what the last process knew is trusted, and that such a change is found all the same within a bounded number
/// of appends.
TEST_F(Snapshots, AStoreLeftAsTheLastProcessKnewItIsTakenAtItsWord) {
  const SnapshotLimits unlimited{.max_conversations = std::nullopt, .max_bytes = std::nullopt};
  ContextSnapshotStore first(root, unlimited);
  for (const char* text : {"a", "b", "c"}) first.append_call("s", "a", call(text));
  first.settle();
  const Path stray = root / "blobs" / (sha256_hex("\"stray\"") + ".json");
  struct stat before{};
  ASSERT_EQ(::stat((root / "blobs").c_str(), &before), 0);
  write_bytes(stray, "\"stray\"");
  const timespec times[] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "blobs").c_str(), times, 0), 0);

  ContextSnapshotStore(root, unlimited).append_call("s", "b", call("a"));
  EXPECT_TRUE(is_file(stray));
  for (int i = 0; i < 64 && is_file(stray); ++i) ContextSnapshotStore(root, unlimited).append_call("s", "b", call("a"));
  EXPECT_FALSE(is_file(stray));
}

/// A person's store holds its limit of conversations for good: the next process takes what the last one knew of
/// them, and writes what it knows, without ever holding all of it at once.
TEST_F(Snapshots, WhatIsKnownOfALargeStoreIsReadAndWrittenInPieces) {
  const SnapshotLimits unlimited{.max_conversations = std::nullopt, .max_bytes = std::nullopt};
  ContextSnapshotStore first(root, unlimited);
  for (int i = 0; i < 800; ++i) first.append_call("s", fmt::format("c{}", i), call("same"));
  first.settle();
  const auto passes = [](const std::string& pass) {
    const size_t at = pass.find("\npasses ") + 8;
    return pass.substr(at, pass.find('\n', at) - at);
  };
  const std::string before = read_bytes(root / ".retention");
  ASSERT_GT(before.size(), 256u * 1024);

  ContextSnapshotStore next(root, unlimited);
  largest_allocation = 0;
  watching_allocations = true;
  next.append_call("s", "last", call("same"));
  next.settle();
  watching_allocations = false;
  EXPECT_LT(largest_allocation.load(), 64u * 1024);
  // Taken at its word, and written again whole: no other process could have adopted a pass that did not hold.
  EXPECT_EQ(store.list_conversations("s").size(), 801u);
  const std::string pass = read_bytes(root / ".retention");
  EXPECT_GT(pass.size(), before.size());
  EXPECT_TRUE(pass.ends_with("\nend\n"));
  EXPECT_EQ(passes(pass), std::to_string(std::stoi(passes(before)) + 1)) << "the next process walked the store again";
}

TEST_F(Snapshots, ANameReadBackFromThePassNeverLeavesTheStore) {
  ContextSnapshotStore(root, {.max_conversations = 1}).append_call("s", "a", call("a"));
  const Path outside = test::sandbox() / "outside.json";
  write_bytes(outside, "{}");
  const FileStamp stamp = file_stamp(outside).value();
  // Signed as its writer would, so that only the name can keep it out.
  std::string pass = read_bytes(root / ".retention");
  pass.resize(pass.rfind("sum "));
  pass += fmt::format("manifest ../../outside.json {} {} {} 0\n", stamp.mtime_ns, stamp.size, stamp.inode);
  write_bytes(root / ".retention", pass + "sum " + sha256_hex(pass) + "\nend\n");
  ContextSnapshotStore(root, {.max_conversations = 1}).append_call("s", "b", call("b"));
  EXPECT_TRUE(is_file(outside));
  EXPECT_EQ(store.list_conversations("s").size(), 1u);
}

/// Changes the words of the pass's line that starts with `kind`: the line "manifest <name> <stamp> <sequence>
/// <blob>..." is ["manifest", name, mtime, size, inode, sequence, blob...].
void edit_pass(const Path& root, const std::string& kind, const std::function<void(Strings&)>& edit) {
  const std::string pass = read_bytes(root / ".retention");
  std::string edited;
  for (const std::string_view line : line_views(pass)) {
    Strings words = split(line, " ");
    if (line.starts_with(kind + " ")) edit(words);
    edited += join(words, " ") + "\n";
  }
  write_bytes(root / ".retention", edited);
}

/// What the last process wrote is trusted only while it is whole: a pass damaged in a number that no stamp
/// guards, its count of bytes, a conversation's age or the blobs it uses, removes nothing that the limits keep.
TEST_F(Snapshots, ADamagedPassRemovesNothingThatTheLimitsKeep) {
  const SnapshotLimits three{.max_conversations = 3};
  const auto pass_name = [&](const char* conversation) {
    const Path path = manifest(conversation);
    return "manifest " + path.parent_path().filename().native() + "/" + path.filename().native();
  };
  const struct {
    const char* damage;
    std::function<void()> make;
  } cases[] = {
      {"a size beyond any limit", [&] { edit_pass(root, "size", [](Strings& words) { words[1] = "999999999999"; }); }},
      {"the newest made the oldest", [&] { edit_pass(root, pass_name("d"), [](Strings& words) { words[5] = "-5"; }); }},
      {"the blobs of those kept left out",
       [&] {
         for (const char* kept : {"c", "d"}) edit_pass(root, pass_name(kept), [](Strings& words) { words.resize(6); });
       }},
  };
  for (const auto& [damage, make] : cases) {
    SCOPED_TRACE(damage);
    remove_tree(root);
    for (const char* name : {"a", "b", "c", "d"}) ContextSnapshotStore(root, three).append_call("s", name, call(name));
    make();

    ContextSnapshotStore(root, three).append_call("s", "e", call("e"));
    for (const char* name : {"c", "d", "e"})
      EXPECT_NO_THROW(store.load_call(store.load_conversation("s", name))) << name;
  }
}

/// A writer killed midway leaves its temporary files, which would count against the limits for ever, and keep
/// an emptied session's folder.
TEST_F(Snapshots, WhatAKilledWriterLeftIsRemovedByTheNextFullPass) {
  store.append_call("s", "a", call("a"));
  const Path left[] = {root / "blobs" / ".0123.json.4567.tmp", manifest("a").parent_path() / ".89ab.json.cdef.tmp",
                       root / "..retention.0123.tmp"};
  for (const Path& path : left) write_bytes(path, repeat("x", 1000));
  const Path kept = root / "blobs" / "notes.tmp";
  write_bytes(kept, "not ours");
  remove_file(root / ".retention");

  ContextSnapshotStore(root, {.max_conversations = 1}).append_call("t", "b", call("b"));
  for (const Path& path : left) EXPECT_FALSE(entry_exists(path)) << path;
  EXPECT_TRUE(is_file(kept));
  EXPECT_FALSE(entry_exists(manifest("a").parent_path()));
}

TEST_F(Snapshots, LinksAreRefused) {
  store.append_call("s", "a", call("a"));
  fs::create_symlink(manifest("a"), manifest("b"));
  EXPECT_THROW(store.load_conversation("s", "b"), ContextSnapshotSecurityError);
  rename_path(root / "blobs", test::sandbox() / "elsewhere");
  fs::create_symlink(test::sandbox() / "elsewhere", root / "blobs");
  EXPECT_THROW(store.append_call("s", "a", call("a")), ContextSnapshotSecurityError);
}

TEST_F(Snapshots, ConcurrentWritersLoseNeitherCallsNorBlobs) {
  parallel_for("writer", 4, 4, [&](size_t writer) {
    ContextSnapshotStore own(root);
    for (int i = 0; i < 5; ++i) own.append_call("s", "shared", call(std::to_string(writer) + std::to_string(i)));
  });
  const SnapshotConversation shared = store.load_conversation("s");
  EXPECT_EQ(shared.calls.size(), 20u);
  for (const Json& record : shared.calls) EXPECT_NO_THROW(store.expand_call(record));
}

}  // namespace
}  // namespace qorvane::context
