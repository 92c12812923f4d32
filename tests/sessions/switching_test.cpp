/*
 * Checks how a running instance moves to another saved session. A switch saves the current
 * conversation, loads the chosen one into the same object, makes its record current and passes the
 * lease on; if a step fails, the old session must remain as it was. Handing over to an agent
 * follows similar rules for that agent's own record.
 */
#include "sessions/switching.hpp"

#include "fixture.hpp"
#include "runtime/agents.hpp"
#include "sessions/catalog.hpp"
#include "sessions/lease.hpp"

namespace qorvane::sessions {
namespace {

bool leased(const std::string& id) { return path_exists(tools::session_lock_path(current_dir(), id)); }

class Switching : public testing::Test {
 protected:
  void SetUp() override { hold_live_session_lease(*live); }
  LivePtr switch_to(const SavedSession& chosen) const {
    return switch_resume_session(chosen, here().cwd, current, live);
  }

  // Members are initialised in order of declaration, so current has to stand before live, which is
  // created from it.
  const Conversation current = talk("mine");
  const LivePtr live = create_session(here(), current);
};

TEST_F(Switching, RestoresTheNewestStateOfAnOlderSnapshotAndSavesTheCurrentOne) {
  const auto older = save_resume_checkpoint(talk("theirs", {"one"}), here());
  // 41 asks make 82 messages; 80 are restored behind one message with the digest, which gives 81.
  save_resume_state(talk("theirs", Strings(41, "again")), here());
  ASSERT_TRUE(switch_to(*older));
  EXPECT_EQ(current.history->size(), 81);
  EXPECT_TRUE(current.history->snapshot()[0]["content"].str().starts_with("[resumed session context]\nEarlier"));
  EXPECT_EQ(load_resume_state(here(), "mine")->history().size(), 2);
  EXPECT_EQ(load_current_session(here()).live->id, "theirs");
  EXPECT_TRUE(leased("theirs"));
  EXPECT_FALSE(leased("mine"));
}

TEST_F(Switching, ChangesNothingWhenItIsRefusedOrFails) {
  const Json record = *build_resume_payload(talk("theirs"), here(), ResumeKind::autosave);
  EXPECT_FALSE(switch_to(SavedSession(Json(record).set("owner_user_id", "somebody"))));
  // A directory in the place of the live file makes the write fail after the switch has begun.
  make_dirs(session_file(here(), FileKind::live, "theirs"));  // the new record cannot be written
  EXPECT_FALSE(switch_to(SavedSession(record)));
  EXPECT_EQ(current.state->text("_session_id"), "mine");
  EXPECT_EQ(load_current_session(here()).live->id, "mine");
  EXPECT_TRUE(leased("mine"));
  EXPECT_FALSE(leased("theirs"));
}

TEST_F(Switching, AnAgentAdoptsItsRecordUnlessItHasAConversation) {
  create_session(here("scout"), talk("scouting", {"saved"}));
  const auto scout = runtime::register_agent({.name = "scout"});
  EXPECT_EQ(handoff_agent_session(nullptr, scout, here().cwd, live)->id, "scouting");
  EXPECT_EQ(scout->chat_history->last()["content"], Json("about saved"));

  // The agent now has three messages in memory and two on record, and the handoff must keep the
  // three.
  scout->chat_history->append_user("in memory");
  handoff_agent_session(nullptr, scout, here().cwd, live);
  EXPECT_EQ(load_current_session(here("scout")).live->conversation.history->size(), 3);

  const auto hired = runtime::register_agent({.name = "hired"});
  // The id is that of the session already open, so the agent must be given another.
  hired->state->set("_session_id", "mine");
  EXPECT_NE(handoff_agent_session(scout, hired, here().cwd, live)->id, "mine");
}

}  // namespace
}  // namespace qorvane::sessions
