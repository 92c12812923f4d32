/*
 * Checks how the model list is fetched from a backend and how a choice of models for automatic
 * routing is stored. Fetching tries endpoints in turn and also feeds the tier labels, the
 * capability hook and the routing catalogue, so one fetch is checked through all of them. The
 * tests on preferences need no server.
 */
#include "gateway/models.hpp"

#include "fixture.hpp"
#include "gateway/auto_routing.hpp"
#include "gateway/profiles.hpp"
#include "gateway/seams.hpp"

namespace qorvane::gateway {
namespace {

using Models = GatewayTest;
using testing::ElementsAre;

TEST_F(Models, FallsThroughToAnEndpointThatAnswersAndRemembersWhatItSays) {
  Strings noted;
  seams().note_model_capability = [&](const std::string& model, int64_t window, int64_t) {
    noted.push_back(fmt::format("{}={}", model, window));
  };
  // The 404 and the JSON without models are both passed over, so the third reply decides which
  // endpoint is reported.
  serve({{.status = 404}, {.body = R"({"foo": 1})"}, {.body = R"({
      "providers": [{"id": "qorvane", "models": ["m1", ""]}, {"id": "my-keys", "models": [{"slug": "key/a/m1"}]}],
      "modelCapabilities": {"m1": {"tier": " t2", "contextWindow": 9}, "auto": {"routesTo": ["m1"]}}})"}});
  const ModelCatalogue catalogue = fetch_available_models({});
  EXPECT_EQ(catalogue.endpoint, "/api/ai/models");
  // The empty model name yields no row, and the tier " t2" is trimmed and put in capitals.
  EXPECT_THAT(catalogue.rows, ElementsAre(ModelRow{"m1", "m1", "Qorvane Supply", "T2", "Qorvane Supply", "qorvane"},
                                          ModelRow{"key/a/m1", "key/a/m1", "Activated", "", "Activated", "my-keys"}));
  EXPECT_EQ(model_tier_suffix("m1"), " [dim](T2)[/]");
  EXPECT_THAT(noted, testing::Contains("m1=9"));
  EXPECT_THAT(auto_routing::catalogue(backend_cache_key())->routes_to, ElementsAre("m1"));
  // The routing catalogue is kept per backend, so another key finds nothing.
  EXPECT_FALSE(auto_routing::catalogue("another backend"));
}

TEST_F(Models, AcceptsEveryKnownShape) {
  // A list may hold bare values, even the number 2. An empty "models" gives way to a filled
  // "data", a map counts by its entries, and a lone empty list is a valid answer with no rows.
  const std::pair<const char*, size_t> shapes[] = {{R"(["a", 2])", 2},
                                                   {R"({"models": [], "data": [{"id": "a"}]})", 1},
                                                   {R"({"result": {"x": "a"}})", 1},
                                                   {R"({"models": []})", 0}};
  for (const auto& [body, count] : shapes) {
    serve({{.body = body}});
    EXPECT_EQ(fetch_available_models({}).rows.size(), count) << body;
  }
  serve({{.body = "<html>"}});
  EXPECT_THAT([] { fetch_available_models({}); },
              testing::ThrowsMessage<Error>("Non-JSON response from /api/model: <html>"));
}

TEST_F(Models, ChoosingCandidatesFollowsThePoolAndClearsSlotsLeftOutside) {
  using namespace auto_routing;
  const Preferences before{.everyday = "a", .complex = "c"};
  const Strings pool = {"a", "b", "c"};
  // "x" is not in the pool and goes, and the rest take the pool's order, a before b. The slot
  // holding "c" is cleared because "c" was not chosen.
  const CandidateChange change = set_candidates(before, {"b", "x", "a"}, pool);
  EXPECT_EQ(change.preferences, (Preferences{.candidates = {"a", "b"}, .everyday = "a"}));
  EXPECT_THAT(change.cleared_slots, ElementsAre("complex"));
  // Choosing the whole pool stores no candidate list, so the preferences equal the earlier ones.
  EXPECT_EQ(set_candidates(before, {"c", "b", "a"}, pool).preferences, before);
  // When no choice is in the pool, the names stay in the order given, trimmed and without repeats.
  EXPECT_THAT(set_candidates({}, {"z", " y", "z"}, pool).preferences.candidates, ElementsAre("z", "y"));
  EXPECT_THROW(set_candidates({}, {}, pool), ValueError);
}

}  // namespace
}  // namespace qorvane::gateway
