/*
 * Checks how the hub cleans events, keeps them in bounded rings, hands them to subscribers and
 * files them by agent. Events come in through emit, or through ingest for loop events, and are
 * read back through events and agent_events. Sequence numbers start at 1, so they show which
 * events a ring still holds.
 */
#include "runtime/ui_hub.hpp"

#include "runtime/current_agent.hpp"

namespace qorvane::runtime {
namespace {

TEST(UiHub, CleansAndBoundsWhatItStores) {
  Json data = Json::parse(R"({"deep": [[[[[7]]]]]})");
  data.set("many", Json::Array(201, 1));
  const UIEventPtr event = AgentUIEventHub().emit({.summary = "a\n  \x1b[31mb\x1b]0;title\a\b " + repeat("é", 200),
                                                   .detail = std::string(50'001, 'x'),
                                                   .data = data});
  // Escape sequences are gone and blanks are collapsed. "a b " is 4 characters, and with 175
  // letters and the ellipsis the summary comes to 180.
  EXPECT_EQ(event->summary, "a b " + repeat("é", 175) + "…");
  EXPECT_EQ(event->detail, std::string(49'980, 'x') + "\n… [truncated]");
  EXPECT_EQ(event->data["deep"].compact(), R"([[[[["7"]]]]])");
  EXPECT_EQ(event->data["many"][200].str(), "… 1 item(s) truncated");
}

TEST(UiHub, RingsAreBoundedAndAFailingSubscriberHarmsNobody) {
  AgentUIEventHub hub(5, 5);
  int seen = 0;
  const ScopeExit failing = hub.subscribe([](const AgentUIEvent&) { throw ValueError("no"); });
  // It reads the hub from inside the callback, so emit must not hold a lock then that events()
  // needs. It is also registered after the subscriber that throws, and must still be called.
  ScopeExit counting = hub.subscribe([&](const AgentUIEvent&) { seen += !hub.events().events.empty(); });
  for (int i = 0; i < 101; ++i) hub.emit({.agent_id = "a", .target_agent_id = "a"});
  counting.run();
  hub.emit({.agent_id = "a", .target_agent_id = "b", .data = Json::object({{"targetTerminalName", "t"}})});

  EXPECT_EQ(seen, 101);
  EXPECT_EQ(hub.events().events.size(), 100u);
  // All 102 events belong to a, and 53 to 102 are the newest 50. An event whose agent and target
  // are both a is filed once, or the first number would be higher.
  EXPECT_EQ(hub.agent_events("a").events.front()->seq, 53u);
  EXPECT_EQ(hub.events("t").events, hub.agent_events("b", 0).events);
}

TEST(UiHub, RingsKeepWithinTheirBytesButAlwaysTheNewestEvent) {
  AgentUIEventHub hub(10'000, 3'000, 100'000);
  for (int i = 0; i < 100; ++i) hub.emit({.agent_id = "a", .detail = std::string(10'000, 'x')});
  const auto kept = hub.events().events;
  EXPECT_TRUE(kept.size() >= 8 && kept.size() <= 10) << kept.size();
  EXPECT_EQ(kept.back()->seq, 100u);
  EXPECT_EQ(hub.agent_events("a").events, kept);

  hub.emit(
      {.agent_id = "a", .detail = std::string(40'000, 'y'), .data = Json::object({{"y", std::string(9'000, 'y')}})});
  // The event before it carries about 49,000 bytes and this one about 59,000, together more than
  // the 100,000 allowed, so only number 102 stays.
  hub.emit(
      {.agent_id = "a", .detail = std::string(50'000, 'z'), .data = Json::object({{"z", std::string(9'000, 'z')}})});
  ASSERT_EQ(hub.events().events.size(), 1u);
  EXPECT_EQ(hub.events().events.front()->seq, 102u);
}

TEST(UiHub, AChildsEventsAreFiledUnderTheChild) {
  AgentUIEventHub hub;
  set_current_agent_id("primary");
  {
    // The binding ends with this block. Without the block, "hello" would be filed under child as
    // well.
    const ScopeExit bound = thread_agent("child");
    hub.ingest({{.type = LoopEvent::Type::tool_finished, .content = "Read", .call_id = "c1", .salient = "a.txt"}});
  }
  hub.ingest({{.type = LoopEvent::Type::ai, .content = "hello"}});

  const AgentUIEvent tool = *hub.agent_events("child").events.at(0);
  EXPECT_EQ(tool.event_type + "|" + tool.tool_call_id + "|" + tool.summary + "|" + tool.detail,
            "tool_finished|c1|Read a.txt|");
  EXPECT_EQ(hub.agent_events("primary").events.at(0)->detail, "hello");
}

}  // namespace
}  // namespace qorvane::runtime
