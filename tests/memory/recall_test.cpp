/*
 * Tests how stored memories become prompt text and how model replies become new memories. Recall
 * and prompt-part tests write memories and compare the text built from them; extraction tests feed
 * in canned replies and read the store back. A loopback server plays the gateway. The current
 * project, the environment and the runtime config are shared state, so they must be set before the
 * query that depends on them.
 */
#include "memory/memories/recall.hpp"

#include "base/env.hpp"
#include "base/utf8.hpp"
#include "fixture.hpp"
#include "foundation/runtime_config.hpp"
#include "memory/memories/extraction.hpp"
#include "memory/memories/lifecycle.hpp"
#include "memory/prompt_parts.hpp"
#include "safety/private_files.hpp"
#include "support/loopback_server.hpp"
#include "ui/inbox.hpp"

namespace qorvane::memory {
namespace {

using test::LoopbackServer;

const Json signed_in = Json::object({{"userId", "u"}});

TEST(Recall, FillsItsBudgetAndCountsEachQueryOnce) {
  for (int n = 10; n < 40; ++n) remember(fmt::format("m{}", n), {.description = "deploy " + repeat("é", 50)});
  const auto lines = [](size_t budget) { return count_of(relevant_block("deploy", {.budget_chars = budget}), "\n"); };
  // Budgets count characters, so é is one although it takes two bytes in UTF-8. A line is "- [m10]
  // (project) " (18), the description (57) and a line break, 76 in all, after an 86-character
  // header. Tiny budgets still give five lines, and a huge one stops at 24.
  const size_t eight_lines = 86 + 8 * 76;
  EXPECT_EQ(char_count(relevant_block("deploy", {.budget_chars = eight_lines})), eight_lines);
  EXPECT_EQ(lines(eight_lines - 1), 7U);
  EXPECT_EQ(lines(0), 5U);
  EXPECT_EQ(lines(1), 5U);
  EXPECT_EQ(lines(100'000), 24U);
  // The same query has run five times by now and still counts as one use.
  EXPECT_EQ(std::ranges::max(list_memories(), {}, &MemoryEntry::uses).uses, 1);
  EXPECT_EQ(relevant_block("unrelated") + relevant_block(" "), "");
}

// The query stays the same while the project changes, so an answer kept by query text alone would
// show [two] at the end.
TEST(Recall, DoesNotCarryItsAnswerIntoAnotherProject) {
  for (const char* project : {"one", "two"}) {
    enter_project(project);
    remember(project, {.description = "deploy"});
  }
  EXPECT_THAT(relevant_block("deploy"), testing::EndsWith(":\n- [two] (project) deploy"));
  enter_project("one");
  EXPECT_THAT(relevant_block("deploy"), testing::EndsWith(":\n- [one] (project) deploy"));
}

TEST(PromptParts, AskTheGatewayOnlyWithoutDynamicContextAndOnlyOnce) {
  LoopbackServer server([](const LoopbackServer::Request&) {
    return LoopbackServer::Reply{
        .body =
            R"({"ranked": [{"id": "ghost", "score": 1}, {"id": "far", "score": 0.5}, {"id": "git", "score": 0.4}]})"};
  });
  env::set("QORVANE_BACKEND", server.url());
  remember("far");
  mark_stale("far", "changed");
  EXPECT_EQ(persistent_memory_parts("zzz", signed_in).highlight + skill_catalog_parts("zzz", signed_in).highlight, "");
  EXPECT_THAT(server.requests(), IsEmpty());

  // One reply serves both parts: "ghost" matches nothing and is dropped, "far" is a memory and
  // "git" a skill. Two steps make four calls but only two requests.
  foundation::set_runtime_config("dynamic_context", false);
  for (int step = 0; step < 2; ++step) {
    const PromptPart memories = persistent_memory_parts("zzz", signed_in);
    EXPECT_THAT(memories.slot,
                testing::StartsWith("[PROJECT CONTEXT] (Project Updates)\n  far [local] — (no summary) [STALE"));
    EXPECT_THAT(memories.highlight, HasSubstr(":\n- [far] (project)  [STALE"));
    const PromptPart skills = skill_catalog_parts("zzz", signed_in);
    EXPECT_THAT(skills.slot, HasSubstr("\n  - planning [available]: "));
    EXPECT_THAT(skills.highlight, testing::EndsWith("these first): git"));
  }
  EXPECT_EQ(server.requests().size(), 2U);
}

// Tells the extraction call from the merge call by how the system prompt starts. Both strings are
// copied, since the returned function outlives temporary arguments.
AskModel proposing(const std::string& proposals, const std::string& merged = "") {
  return [=](const std::string& system_prompt, const std::string&) {
    return system_prompt.starts_with("You extract") ? proposals : merged;
  };
}

TEST(Extraction, KeepsOnlyWhatIsUsableAndNotPrivate) {
  put_file("open.txt", "x");
  safety::private_files::set_rule(put_file("secret.txt", "x"), {.no_read = true});
  // The array is found inside prose, and only its first entry is usable. Importance 3 is clamped
  // to 1, the missing description comes from the body, and the evidence loses the unreadable file,
  // the folder and the duplicate.
  const auto proposals = parse_proposals(R"(Here: [
      {"type": " User ", "name": "My Role!", "body": "b", "importance": 3, "evidence": ["secret.txt", ".", "`open.txt`", "open.txt"]},
      {"type": "other", "name": "a", "body": "b"}, {"type": "user", "name": "!", "body": "b"}, {"type": "user", "name": "a"}, 7
      ] done)",
                                         {});
  ASSERT_THAT(names_of(proposals), ElementsAre("my-role"));
  EXPECT_EQ(proposals[0].description, "b");
  EXPECT_EQ(proposals[0].importance, 1);
  EXPECT_EQ(proposals[0].evidence, Evidence{evidence_for("open.txt")});
}

TEST(Extraction, WithoutEmbeddingsComparesNamesAndSaysSo) {
  remember("api-keys");
  // With an empty session, names decide: api_keys matches the stored api-keys, and newone matches
  // new-one from the same reply.
  const auto ask = proposing(R"([{"type": "project", "name": "api_keys", "body": "b"},
      {"type": "project", "name": "new-one", "body": "b"}, {"type": "user", "name": "newone", "body": "b"}])");
  EXPECT_THAT(extract_and_store("text", ask, {}), ElementsAre("new-one"));
  EXPECT_TRUE(ui::inbox().get("memory-dedup"));
}

TEST(Extraction, MergesANearDuplicateAndLosesNothing) {
  LoopbackServer server([](const LoopbackServer::Request& request) {
    Json rows;
    for (const std::string& text : request.json()["input"].strings()) {
      // Redis texts share one vector and others get one at right angles to it, so "store" is a
      // twin of "cache" and unrelated to "apart".
      rows.push_back(contains(text, "redis") ? Json::array({1, 0}) : Json::array({0, 1}));
    }
    return LoopbackServer::Reply{.body = Json::object({{"embeddings", rows}}).dump()};
  });
  env::set("QORVANE_BACKEND", server.url());
  remember("cache", {.body = "redis 6", .importance = 0.9});
  remember("apart");
  const std::string twin = R"([{"type": "project", "name": "store", "body": "redis 7"}])";
  // A merge reply without JSON falls back to joining both bodies.
  EXPECT_THAT(extract_and_store("text", proposing(twin, "no JSON"), signed_in), ElementsAre("cache"));
  EXPECT_EQ(read_memory("cache")->body, "redis 6\n\nredis 7");
  extract_and_store("text", proposing(twin, R"({"body": "redis 7 now"})"), signed_in);
  EXPECT_EQ(read_memory("cache")->body, "redis 7 now");
  EXPECT_EQ(read_memory("cache")->field("importance"), "0.9");
}

}  // namespace
}  // namespace qorvane::memory
