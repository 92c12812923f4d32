/*
 * Follows session records through their life on disk: live and current files written by
 * sync_runtime, autosaves and checkpoints built from a conversation, and the lookups that load
 * them again. Live tests change a conversation through its shared history, sync it and compare the
 * files with memory. Time passes through advance_clock or backdated files, so expiry and sweeping
 * are tested without waiting.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "fixture.hpp"
#include "foundation/identity.hpp"
#include "sessions/catalog.hpp"
#include "sessions/deletion.hpp"
#include "sessions/lifecycle.hpp"
#include "sessions/switching.hpp"
#include "support/sandbox.hpp"
#include "tools/coordination/leases.hpp"

namespace qorvane::sessions {
namespace {

// The current record is filed under the terminal's id, where a live record is filed under its
// session's id.
Path current_file(const Place& place) { return session_file(place, FileKind::current, foundation::terminal_id()); }

TEST(LiveSession, IsWrittenOnlyWhenMoreThanTheClockChanged) {
  const LivePtr live = create_session(here(), talk("a/b c"));
  // The slash and the space of the id become hyphens in the file name.
  const Path file = session_file(here(), FileKind::live, "a-b-c");
  sync_runtime(*live, live->conversation);
  const auto first = file_stamp(file);
  // Five seconds on, the timestamp alone would differ, and that must not cause a write.
  advance_clock(5s);
  sync_runtime(*live, live->conversation);
  EXPECT_EQ(file_stamp(file), first);

  sync_runtime(*live, live->conversation, {.exit_reason = "max_loops"});
  const Json record = stored(current_file(here()));
  EXPECT_EQ(record["status"], Json("max_loops"));
  EXPECT_EQ(record["pending_continuation"], Json(true));
  // The order matters to read_session_header, which wants the short members ahead of a history
  // that may be huge.
  EXPECT_EQ(record.keys().front(), "timestamp");
  EXPECT_EQ(record.keys().back(), "chat_history");
}

TEST(LiveSession, EverySaveHoldsTheWholeHistoryHoweverItChanged) {
  const LivePtr live = create_session(here(), talk("s", {"one", "two"}));
  const Path file = session_file(here(), FileKind::live, "s");
  // Besides the content, this checks that the live and the current file are the same byte for
  // byte.
  const auto saved_as_it_is = [&](const std::string& what) {
    sync_runtime(*live, live->conversation);
    const Json record = stored(file);
    EXPECT_EQ(record["chat_history"], Json(live->conversation.history->snapshot())) << what;
    EXPECT_EQ(record.keys().back(), "chat_history") << what;
    EXPECT_EQ(read_bytes(current_file(here())), read_bytes(file)) << what;
  };
  saved_as_it_is("the first save");
  // Counted after the first save, so that the last check sees whether later saves leave
  // descriptors open.
  const size_t descriptors = list_dir("/proc/self/fd").size();
  live->conversation.history->append_user(repeat("long ", 1 << 20));
  saved_as_it_is("a history of megabytes, copied a piece at a time");
  live->conversation.history->append_user("three, with \"quotes\" and é");
  saved_as_it_is("an appended message");
  saved_as_it_is("nothing new");
  live->conversation.history->update([](Json::Array& messages) { messages.front().set("content", "changed"); });
  saved_as_it_is("a message changed in place");
  // Six messages become five and then six again, so a save that compared counts alone would miss
  // the change.
  live->conversation.history->update([](Json::Array& messages) { messages.pop_back(); });
  live->conversation.history->append_user("four");
  saved_as_it_is("a message removed and another added");

  // Another writer's file of the same size and age is not taken for the one written here.
  const auto stamp = file_stamp(file);
  std::string other = read_bytes(file);
  // The replacement has the same length, and the modification time is put back below, so size and
  // time cannot tell the files apart. The next save must bring "four" back rather than append to
  // "FOUR".
  other.replace(other.find("four"), 4, "FOUR");
  write_atomic(file, other);
  const timespec times[]{{0, UTIME_OMIT}, {stamp->mtime_ns / 1'000'000'000, stamp->mtime_ns % 1'000'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  live->conversation.history->append_user("five");
  saved_as_it_is("a file replaced by another");
  // What the saves replaced is let go, if not at once.
  EXPECT_TRUE(test::eventually([&] { return list_dir("/proc/self/fd").size() <= descriptors; }));
}

TEST(LiveSession, ClosingLeavesItsSuccessorCurrent) {
  const LivePtr old = create_session(here(), talk("old"));
  const LivePtr next = create_session(here(), talk("next"));
  // The older session closes while its successor is current, so closing must not clear a current
  // record that names another session.
  close_session(*old);
  EXPECT_EQ(load_current_session(here()).live->id, "next");
  close_session(*next);
  EXPECT_FALSE(load_current_session(here()).live);
}

TEST(LiveSession, OfAConversationThatNeverBeganLeavesNoFileOnceClosedOrAbandoned) {
  const auto records = [] {
    return find_files([](std::string_view name) { return contains(name, "_live_") || contains(name, "_current"); })
        .size();
  };
  close_session(*create_session(here(), Conversation()));
  EXPECT_EQ(records(), 0) << "closed";
  close_session(*create_session(here(), talk("spoken")));
  // Closing removes the current record, and the live one remains.
  EXPECT_EQ(records(), 1) << "the closed record of a conversation stays";

  // Left open by instances that ended: swept once settled, unless a running instance holds it.
  const LivePtr held = create_session(here("scout"), Conversation());
  ASSERT_TRUE(tools::acquire_session_lease(held->place.cwd, held->id).ok);
  create_session(here(), Conversation());
  create_session(here("foreman"), talk("open"));
  // Nothing goes yet, because the records were written a moment ago and may belong to an instance
  // that is just starting.
  EXPECT_EQ(remove_empty_sessions(), 0);
  advance_clock(11min);
  // The two files are the live and current records of the unleased primary session. Of seven files
  // five remain: one of "spoken", two of the leased scout and two of the foreman, whose
  // conversation has begun.
  EXPECT_EQ(remove_empty_sessions(), 2);
  EXPECT_FALSE(load_current_session(here()).live);
  EXPECT_TRUE(load_current_session(here("scout")).live);
  EXPECT_TRUE(load_current_session(here("foreman")).live);
  EXPECT_EQ(records(), 5);
}

TEST(LiveSession, IsRecoveredFromItsOwnAgentsCopyOnly) {
  create_session(here("scout"), talk("scouting"));
  // This is valid JSON but not a record. The scout's live copy is intact, yet it must not be
  // offered to the primary agent.
  write_bytes(current_file(here()), "[]");
  EXPECT_TRUE(load_current_session(here()).warning.starts_with("Current session could not be loaded"));

  write_bytes(current_file(here("scout")), "{broken");
  const CurrentSession recovered = load_current_session(here("scout"));
  EXPECT_EQ(recovered.live->conversation.history->size(), 2);
  EXPECT_TRUE(recovered.warning.ends_with("recovered its live backup."));
  // The warning comes once; after the recovery a second load has nothing to report.
  EXPECT_EQ(load_current_session(here("scout")).warning, "");
}

TEST(Identity, FallsBackForOlderRecords) {
  // The cases run in order of preference: the session_id, the id kept in agent_state, then one
  // made from the record's own id. A fork that names its parent's session as its own gets a
  // "legacy-fork-" id, since it would otherwise pass for the parent.
  const std::pair<const char*, const char*> cases[]{
      {R"({"session_id": "s", "id": "x"})", "s"},
      {R"({"state": {}, "agent_state": {"_session_id": "s"}})", "s"},
      {R"({"kind": "fork", "session_id": "s", "parent_session_id": "s", "id": "ab:cd"})", "legacy-fork-ab-cd"},
      {R"({"id": "x"})", "snapshot-x"},
      {"{}", ""}};
  for (const auto& [record, expected] : cases) EXPECT_EQ(identity(Json::parse(record)), expected) << record;
}

TEST(Header, EndsAtTheLastWholeMemberOrFallsBackToTheFile) {
  // The title holds escaped quotes, a false "id" member and unclosed brackets, so a scan that
  // ignores strings or escapes would end the header in the wrong place.
  Json record = Json::parse(
      R"({"timestamp": 1, "title": "a\", \"id\": \"{[\\", "id": "i", "cwd": "c", "kind": "live", "session_id": "s", "state": {"k": [1, 2]}})");
  write_bytes("large", Json(record).set("chat_history", repeat("x", 100'000)).compact());
  EXPECT_EQ(read_session_header("large"), record);

  // Now the long member is one the header needs, so the start of the file is not enough and the
  // whole of it has to be read.
  record.set("state", repeat("x", 100'000));
  write_bytes("large", record.compact());
  EXPECT_EQ(read_session_header("large"), record);
}

TEST(ResumeRecord, KeepsEightyMessagesAndDigestsTheRest) {
  Strings asks;
  for (int i = 1; i <= 54; ++i) asks.push_back("ask\n " + std::to_string(i));
  // 54 asks make 108 messages, of which 80 stay. The 28 left out hold asks 1 to 14; the digest
  // counts the first two and names the others from ask 3 on. Line breaks in an ask are folded into
  // one space.
  const Json record = *build_resume_payload(talk("s", asks), here(), ResumeKind::autosave);
  EXPECT_EQ(record["chat_history"].size(), 80);
  EXPECT_EQ(record["turn_count"], Json(54));
  EXPECT_EQ(record["title"], Json("ask 54"));
  EXPECT_TRUE(
      record["older_summary"].str().starts_with("Earlier in this session (28 older turn(s) omitted), the user asked:\n "
                                                " - … (2 earlier ask(s) omitted)\n  - ask 3\n"));
}

TEST(ResumeRecord, CarriesItsDigestOnThroughARestore) {
  Strings asks;
  for (int i = 1; i <= 54; ++i) asks.push_back("ask " + std::to_string(i));
  const auto payload = [](const Conversation& it) { return *build_resume_payload(it, here(), ResumeKind::autosave); };
  const Conversation original = talk("s", asks);
  const Conversation restored = restore_resume_blob(SavedSession(payload(original)));
  EXPECT_EQ(payload(restored)["older_summary"], payload(original)["older_summary"]);
  // Now 29 of 109 messages are left out, ask 15 among them. The restored conversation has the
  // first 28 only as a digest, and must neither lose them nor count them twice.
  for (const Conversation& each : {original, restored}) each.history->append_user("one more");
  EXPECT_EQ(payload(restored)["older_summary"], payload(original)["older_summary"]);
}

TEST(Checkpoint, IsNotRepeatedAndOnlyTwentyAreKept) {
  const Conversation conversation = talk("s");
  save_resume_state(conversation, here());
  save_resume_checkpoint(conversation, here());
  save_resume_checkpoint(conversation, here());
  const FoundFiles first = find_files(here(), FileKind::checkpoint);
  ASSERT_EQ(first.size(), 1);
  // The autosave is written again after the checkpoint, yet the two hold the same conversation and
  // are listed as one entry, the checkpoint.
  save_resume_state(conversation, here());
  const auto listed = list_resume_states(here());
  ASSERT_EQ(listed.size(), 1);
  EXPECT_TRUE(listed[0].is_checkpoint());

  // Made the oldest by file time, this checkpoint is the one to go when the twenty others bring
  // the number to 21.
  backdate(first[0].path, 1min);
  for (int i = 0; i < 20; ++i) save_resume_checkpoint(talk("other" + std::to_string(i)), here());
  EXPECT_EQ(find_files(here(), FileKind::checkpoint).size(), 20);
  EXPECT_FALSE(path_exists(first[0].path));
}

TEST(Catalog, ResumesWhatADamagedAutosaveStillHoldsElseTheSessionsCheckpoint) {
  // Saving a checkpoint writes the session's autosave as well, and damage rewrites that file
  // alone.
  save_resume_checkpoint(talk("s", {"one", "two"}), here());
  const Path autosave = session_file(here(), FileKind::autosave, "s");
  const auto damage = [&](const std::function<void(Json::Array&)>& how) {
    Json record = stored(autosave);
    how(record.slot("chat_history").mutable_items());
    write_atomic(autosave, record.dump());
  };
  // One message turns into a number and another gets an array as its role, which leaves two of
  // four readable.
  damage([](Json::Array& messages) { messages[1] = 7, messages[2].set("role", Json::array()); });
  EXPECT_EQ(load_resume_state(here(), "s")->history().size(), 2);  // only the damaged ones are left out

  // With each message wrapped in an array none is readable, so the checkpoint's four are loaded
  // instead.
  damage([](Json::Array& messages) {
    for (Json& message : messages) message = Json::array({message});
  });
  EXPECT_EQ(load_resume_state(here(), "s")->history().size(), 4);
  EXPECT_EQ(load_resume_state(here(), "s")->kind(), "checkpoint");
}

TEST(Catalog, SelectsByIdThenPrefixThenPositionAndHidesTheExpired) {
  for (const char* id : {"1abc", "beta", "gamma"}) {
    save_resume_state(talk(id), here());
    advance_clock(1s);
  }
  save_resume_state(talk("scouted"), here("scout"));
  // Positions count from the newest, so "2" is beta. "1" is also a prefix of "1abc", and the
  // prefix wins over the position. "4" is past the end, and "scouted" belongs to another agent.
  const std::pair<const char*, const char*> cases[]{{"", "gamma"}, {"beta", "beta"},  {"be", "beta"}, {"1", "1abc"},
                                                    {"2", "beta"}, {"LAST", "gamma"}, {"4", ""},      {"scouted", ""}};
  for (const auto& [selector, expected] : cases) {
    const auto found = find_by_selector(here(), selector);
    EXPECT_EQ(found ? found->identity() : "", expected) << selector;
  }
  EXPECT_EQ(latest_resume_summary(here())->turn_count, 1);
  advance_clock(max_saved_age + 1min);
  EXPECT_FALSE(find_by_selector(here(), "beta"));
  EXPECT_FALSE(latest_resume_summary(here()));
}

}  // namespace
}  // namespace qorvane::sessions
