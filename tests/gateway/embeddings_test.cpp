/*
 * Runs the embedding and ranking client against a loopback server, checking both what the client
 * returns and how many requests reach the server. The fixture puts a session file in place before
 * each test, because availability depends on it. Pauses after failures are passed by moving the
 * test clock between calls.
 */
#include "gateway/embeddings.hpp"

#include "fixture.hpp"
#include "support/sandbox.hpp"

namespace qorvane::gateway::embeddings {
namespace {

struct Embeddings : GatewayTest {
  const Path session = test::put_file(foundation::root_home() / "session.json", R"({"userId": "u"})");
};

TEST_F(Embeddings, AreFetchedInBatchesAndOnlyOnce) {
  serve_with([](const LoopbackServer::Request& request) {
    Json rows;
    // Each vector holds the number its text spells, so a result out of order shows up as a wrong
    // value.
    for (const std::string& input : request.json()["input"].strings()) rows.push_back(Json::array({parse_int(input)}));
    return Reply{.body = Json::object({{"embeddings", rows}}).dump()};
  });
  Strings texts;
  for (int n = 0; n < 130; ++n) texts.push_back(std::to_string(n));
  EXPECT_EQ(embed(texts)->at(129), Vector{129});
  // The first call already covered "7" and "3", so only "200" is sent. That makes the last batch
  // one text long, after 130 texts split into 64, 64 and 2.
  EXPECT_EQ(embed({"7", "200", "3"}), (std::vector<Vector>{{7}, {200}, {3}}));
  std::vector<size_t> batches;
  for (const auto& request : server->requests()) batches.push_back(request.json()["input"].size());
  EXPECT_THAT(batches, testing::ElementsAre(64, 64, 2, 1));
  EXPECT_EQ(server->requests()[0].headers.at("x-client-timeout"), "30");
}

TEST_F(Embeddings, ARefusalStartsACoolDownAndAShortAnswerIsNoAnswer) {
  serve({{503, "busy"}, {.body = R"({"embeddings": [[1]]})"}});
  // Each operand must be false for the chain to go on, so all three run. The second embed falls
  // into the pause and sends nothing, which the request count of 1 confirms.
  EXPECT_FALSE(embed({"a"}) || embed({"a"}) || available());
  EXPECT_EQ(degraded().last_error, "HTTP 503: busy");
  EXPECT_EQ(server->requests().size(), 1U);
  advance_clock(301s);
  // One vector for two texts is refused as a whole. It starts no pause, since the next call
  // succeeds with the clock unmoved.
  EXPECT_FALSE(embed({"a", "b"}));
  EXPECT_TRUE(embed({"a"}));
  EXPECT_EQ(degraded().last_error, "");
}

TEST_F(Embeddings, ALinkedSessionFileIsNoSession) {
  EXPECT_TRUE(available());
  rename_path(session, "elsewhere");
  // The link leads to the same file contents, so only the fact that it is a link can make the
  // session unusable.
  fs::create_symlink(absolute_path("elsewhere"), session);
  EXPECT_FALSE(available());
}

TEST_F(Embeddings, ASlowRankingIsUsedButPausesAndAMissingOneStops) {
  serve_with([first = true](const auto&) mutable {
    if (!std::exchange(first, false)) return Reply{.status = 404};
    advance_clock(4s);
    return Reply{.body = R"({"ranked": [{"id": 2, "score": 0.5}, {"id": 3, "score": "x"}, {"id": 1}]})"};
  });
  const std::vector<Candidate> candidates = {{"1", "a"}, {"2", "b"}};
  // A blank query gets an empty ranking without a request; otherwise it would use up the handler's
  // only good reply.
  EXPECT_TRUE(rank(" ", candidates)->empty());
  // Id 3 is not among the candidates and is dropped, and id 1, which came without a score, gets 0.
  EXPECT_THAT(*rank("q", candidates), testing::ElementsAre(testing::FieldsAre("2", 0.5), testing::FieldsAre("1", 0)));
  // The slow reply is used but starts a pause, so no second request goes out at once. After 121 s
  // one does and meets the 404, and from then on even 9999 s bring no further request.
  for (const auto& [pause, requests] : {std::pair{0s, 1U}, {121s, 2U}, {9999s, 2U}}) {
    advance_clock(pause);
    EXPECT_FALSE(rank("q", candidates));
    EXPECT_EQ(server->requests().size(), requests);
  }
}

TEST(Cosine, IsZeroForWhatCannotBeCompared) {
  EXPECT_DOUBLE_EQ(cosine({1, 2}, {2, 4}), 1);
  EXPECT_EQ(cosine({1, 2}, {1, 2, 3}), 0);
  EXPECT_EQ(cosine({0, 0}, {1, 2}), 0);
}

}  // namespace
}  // namespace qorvane::gateway::embeddings
