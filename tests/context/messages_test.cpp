/*
 * Follows a turn from its record to the messages that are sent out. A turn becomes an assistant
 * message with its tool results, and the projections then fit that thread to the target model, cut
 * long arguments, replace outdated page reads and attach the live state. The stored thread must
 * stay whole, because later requests are projected from it again. The page test also goes through
 * the shared state, where deliveries are recorded and visible line ranges are written back.
 */
#include "context/messages.hpp"

#include "base/files.hpp"
#include "context/headroom.hpp"
#include "context/policy.hpp"
#include "fixture.hpp"
#include "support/sandbox.hpp"
#include "tools/pager/pager.hpp"

namespace qorvane::context {
namespace {

TEST(Messages, AStepIsRecordedWithOneResultPerCall) {
  EXPECT_TRUE(thread_messages_for_turn({.reasoning = "only thought"}).empty());
  // The second call has no id and gets one from its position, call_1, which its result must repeat
  // to be matched. Its arguments, the number 3, are not an object and go out as an empty one, and
  // its missing output still yields a result.
  const Thread step = thread_messages_for_turn(
      {.calls = {{.id = "x", .name = "fs.read", .arguments = Json::object({{"path", "é"}}), .output = "text"},
                 {.name = "time.now", .arguments = 3}}});
  EXPECT_EQ(runtime::thread_to_json(step), Json::parse(R"([
    {"role": "assistant", "content": null, "tool_calls": [
      {"id": "x", "type": "function", "function": {"name": "fs.read", "arguments": "{\"path\": \"é\"}"}},
      {"id": "call_1", "type": "function", "function": {"name": "time.now", "arguments": "{}"}}]},
    {"role": "tool", "tool_call_id": "x", "content": "text"},
    {"role": "tool", "tool_call_id": "call_1", "content": ""}])"));
}

TEST(Messages, ReasoningBelongsOnlyToAModelThatWasAskedForAndAnswered) {
  // The requested name is the tag if nothing was reported as served or if the served name is the
  // same model, ignoring case. A dated suffix as in big-2026 is accepted, but bigger merely shares
  // the first letters.
  const char* cases[][3] = {
      {"Big", "", "Big"}, {"Big", "big-2026", "Big"}, {"big", "bigger", ""}, {"Auto", "big", ""}, {"", "big", ""}};
  for (const auto& [requested, served, tag] : cases)
    EXPECT_EQ(reasoning_tag(requested, served), tag) << requested << " " << served;
}

TEST(Messages, ReasoningReturnsVerbatimToItsModelAndAsProseToOthers) {
  const Json opaque = Json::object({{"signature", "s"}});
  const Thread stored = thread_messages_for_turn({.reply = "prose",
                                                  .calls = {{.id = "a", .extra_content = opaque}},
                                                  .reasoning = " thought ",
                                                  .reasoning_details = Json::array({opaque, "junk"}),
                                                  .reasoning_model = "Big"});
  ReasoningProjection reasoning;
  // The model is matched without regard to case, and its reasoning keeps even the outer spaces.
  // Only the details that are objects survive, so "junk" is gone.
  const Json own = reasoning.project(stored, "BIG")[0].json();
  EXPECT_EQ(own["reasoning_content"].str(), " thought ");
  EXPECT_EQ(own["reasoning_details"], Json::array({opaque}));
  EXPECT_EQ(own["tool_calls"][0]["extra_content"], opaque);
  EXPECT_FALSE(own.has("_reasoning_model"));

  // The same projection object has just served BIG, so nothing prepared for that model may turn up
  // here. An automatic or empty target counts as another model too.
  for (const char* target : {"small", "auto", ""}) {
    const Json other = reasoning.project(stored, target)[0].json();
    EXPECT_EQ(other.keys(), (Strings{"role", "content", "tool_calls"}));
    EXPECT_EQ(other["content"].str(), "<prior_reasoning source=\"another model\">\nthought\n</prior_reasoning>\nprose");
    EXPECT_FALSE(other["tool_calls"][0].has("extra_content"));
  }
}

TEST(Messages, OnlyTheArgumentsOfCallsThatRanGoOutCutAndTheThreadKeepsThemWhole) {
  const std::string huge(5000, 'x');
  Thread stored = thread_messages_for_turn(
      {.calls = {{.id = "ran", .name = "write", .arguments = Json::object({{"path", "a.txt"}, {"content", huge}})},
                 {.id = "raw", .name = "shell", .arguments = huge}}});
  // Taking just the front leaves out the tool result, so this call stays unanswered at the end of
  // the thread.
  stored.push_back(thread_messages_for_turn(
                       {.calls = {{.id = "open", .name = "write", .arguments = Json::object({{"content", huge}})}}})
                       .front());
  const Json before = runtime::thread_to_json(stored);

  const Thread sent = shorten_answered_arguments(stored, 100);
  EXPECT_EQ(runtime::thread_to_json(stored), before);
  const Json::Array& calls = sent[0].tool_calls();
  EXPECT_EQ(calls[0]["id"].str(), "ran");
  EXPECT_EQ(calls[0]["function"]["name"].str(), "write");
  const Json written = Json::parse(calls[0]["function"]["arguments"].str());
  EXPECT_EQ(written["path"].str(), "a.txt");
  EXPECT_TRUE(is_pruned(written["content"].str()));
  // The bound is above the limit of 100 because the marker of the cut adds to the length.
  EXPECT_LT(written["content"].str().size(), 200U);
  // Text that is not an object still goes out as JSON, cut.
  EXPECT_TRUE(is_pruned(Json::parse(calls[1]["function"]["arguments"].str()).str()));
  EXPECT_EQ(sent[1], stored[1]);
  EXPECT_EQ(sent.back(), stored.back());  // not run yet: its arguments are still to be answered
  // The first three messages are the assistant's and its two results; the open call is left out
  // since its 5000 characters remain.
  EXPECT_LT(runtime::thread_tokens(std::span(sent).first(3)) * 10, runtime::thread_tokens(std::span(stored).first(3)));

  // A message is cut once for each size, and a call cut once it has run.
  const auto arguments = [](const Thread& thread, size_t at) {
    return thread[at].tool_calls()[0]["function"]["arguments"].str();
  };
  EXPECT_GT(arguments(shorten_answered_arguments(stored, 1000), 0).size(), arguments(sent, 0).size() + 500);
  EXPECT_EQ(arguments(shorten_answered_arguments(stored, 100), 0), arguments(sent, 0));
  // The index is taken before the result is appended, after which the call is no longer in the
  // last message.
  const size_t open = stored.size() - 1;
  stored.push_back(Message::tool_result("open", "done"));
  // The same message at the same size went out whole before, so that earlier outcome must not be
  // reused now that the call has run.
  EXPECT_TRUE(is_pruned(Json::parse(arguments(shorten_answered_arguments(stored, 100), open))["content"].str()));
  EXPECT_TRUE(has_long_arguments(sent, 200)) << "the one still to be answered";
  EXPECT_FALSE(has_long_arguments(shorten_answered_arguments(stored, 100), 200));
}

TEST(Messages, TheLiveStateRidesOnTheLastMessage) {
  const std::string block = "<harness_state>\nnow\n</harness_state>";
  const auto attached = [](Thread thread) { return attach_harness_state(std::move(thread), " now\n"); };
  // An empty thread gets a user message of its own, and the state is trimmed before it is wrapped.
  EXPECT_EQ(attached({}), Thread{Message::user(block)});
  EXPECT_EQ(attached({Message::user("q")}), Thread{Message::user("q\n\n" + block)});
  // An empty result takes the block alone, without the blank line that separates it from existing
  // text.
  EXPECT_EQ(attached({Message::tool_result("a", "")}), Thread{Message::tool_result("a", block)});
  // After an assistant message the block needs a new user message, or it would read as the model's
  // own words.
  EXPECT_EQ(attached({Message::assistant("a")}), (Thread{Message::assistant("a"), Message::user(block)}));
  const Message parts = Message::user("").with_content(Json::parse(R"([{"type": "text", "text": "q"}])"));
  // Content made of parts gets the block as a further text part, at index 1.
  EXPECT_EQ(attached({parts})[0].content()[1]["text"].str(), block);
}

TEST_F(ContextTest, OnlyTheNewestDeliveryOfALivePageGoesOutVerbatim) {
  const std::string path = test::put_file("long.txt", filler(20'000));
  Thread thread;
  const auto deliver = [&](int64_t page, const char* output) {
    // The id comes from the thread's size before the push, giving c0, c1 and c2; the record in the
    // state and the tool message are joined by it.
    const std::string id = fmt::format("c{}", thread.size());
    state->update([&](Json& record) {
      auto file = tools::PagedFile::open(record, path, 10'000);
      file.note_page_delivered(page);
      const Json lines = Json::array({page * 10, page * 10 + 9});
      record.slot("_pager_msgs").set(id, Json::object({{"path", path}, {"page", page}, {"lines", lines}, {"fp", 7}}));
    });
    thread.push_back(Message::tool_result(id, output));
  };
  deliver(2, "page two");
  deliver(1, "page one");
  deliver(2, "page two again");

  const Thread sent = project_paged_reads(thread, *state);
  EXPECT_NE(sent[0], thread[0]);
  // Page one was delivered once, but page two came after it, so even its sole delivery no longer
  // goes out verbatim.
  EXPECT_NE(sent[1], thread[1]);
  EXPECT_EQ(sent[2], thread[2]);
  EXPECT_EQ(state->get("_visible_reads")[path].compact(), "[[20,29]]");

  // A delivery cut by compaction no longer shows its lines in full, so the range recorded as
  // visible has to go as well.
  thread[2] = thread[2].with_content("p\n[truncated 9 chars for compaction]\n");
  project_paged_reads(thread, *state);
  EXPECT_TRUE(state->get("_visible_reads").empty());
}

}  // namespace
}  // namespace qorvane::context
