/*
 * Checks named routes that reach a model provider directly: how their settings and keys are
 * stored, when a route is ready to use, which hosts policy allows, and how a provider's model list
 * is read. Saving a route under an existing name updates it, so several tests save "r" repeatedly
 * and look at what survived. Resolving reports the first thing still missing as a note instead of
 * throwing.
 */
#include "gateway/routes.hpp"

#include "fixture.hpp"
#include "foundation/json_store.hpp"
#include "gateway/provider.hpp"

namespace qorvane::gateway::routes {
namespace {

using Routes = GatewayTest;
using testing::ElementsAre;
using testing::Pair;

TEST_F(Routes, AStoredKeyStaysOnlyWhileTheOriginDoes) {
  // The preview shows the first three and last four characters of this 11-character key.
  EXPECT_EQ(key_preview(save_route({.name = "r", .base_url = "https://a.example/v1", .key = "12345678901"})),
            "123…8901");
  // Only the path changed, so the key stays. The next save names another host and must drop it, or
  // the key would be sent to a different provider.
  EXPECT_EQ(api_key(save_route({.name = "r", .base_url = "https://a.example/v2"})), "12345678901");
  EXPECT_EQ(key_preview(save_route({.name = "r", .base_url = "https://b.example/v2"})), "missing");

  // A key is stored again so that the switch to a variable has one to remove; the key file must be
  // empty afterwards.
  save_route({.name = "r", .base_url = "https://b.example", .key = "again"});
  EXPECT_EQ(key_preview(save_route({.name = "r", .base_url = "https://b.example", .key_env = "MY_KEY"})), "$MY_KEY");
  EXPECT_EQ(read_text(foundation::account_path(foundation::AccountPath::model_keys_file)), "{}");
}

TEST_F(Routes, RefuseBadSettings) {
  // Reserved names are matched regardless of case, and 65 characters are one more than allowed. A
  // user name in the URL is refused even without a password, and the key variable is given without
  // its dollar sign.
  const std::pair<RouteSettings, const char*> cases[] = {
      {{.name = "Status"}, "'Status' is reserved"},
      {{.name = std::string(65, 'a')}, "name must be 1-64 chars of letters, digits, . _ -"},
      {{.name = "r", .preset = "x"}, "unknown preset: x"},
      {{.name = "r", .base_url = "http://a.example"}, "provider URL must be https (http only for localhost)"},
      {{.name = "r", .base_url = "https://k@a.example"},
       "provider URL must not contain credentials, query or fragment"},
      {{.name = "r", .preset = "claude", .key_env = "$K"}, "key variable must be a plain environment variable name"},
  };
  for (const auto& [settings, message] : cases) {
    EXPECT_THAT([&] { save_route(settings); }, testing::ThrowsMessage<ValueError>(testing::StrEq(message)));
  }
  // Refused settings must leave nothing behind in the store.
  EXPECT_TRUE(list_routes().empty());
}

TEST_F(Routes, ResolveSaysWhatIsMissingUntilTheRouteIsWhole) {
  // The variable is not set yet, so the key is the first thing found missing. Once it is set, the
  // missing model is reported.
  save_route({.name = "r", .preset = "openai", .key_env = "MY_KEY"});
  select("r");
  EXPECT_EQ(resolve().note, "model route 'r' has no API key ($MY_KEY)");
  env::set("MY_KEY", "k");
  EXPECT_EQ(resolve().note, "model route 'r' has no model (/model route r <model>)");
  set_route_model("r", "m", 4096);
  EXPECT_EQ(resolve().route->context_window, 4096);
  // The policy value is matched regardless of case and blocks a route that is otherwise complete.
  // The chosen model is still reported.
  foundation::save_json_atomic(foundation::account_path(foundation::AccountPath::policy_file),
                               Json::object({{"directModel", "Deny"}}));
  EXPECT_EQ(resolve().note, "model route 'r' is blocked: policy forbids direct model routes (directModel: deny)");
  EXPECT_EQ(active_model(), "m");
  EXPECT_TRUE(remove_route("r"));
  // Removing the selected route makes the selection return to the default.
  EXPECT_EQ(selected_name(), DEFAULT_ROUTE);
}

TEST_F(Routes, HostPatternsMatchWholeLabels) {
  // A pattern with a star needs at least one label in front and accepts several, so
  // a.b.corp.example passes while corp.example and evilcorp.example do not. A plain name matches
  // only itself, on whatever port. Patterns are trimmed and compared regardless of case.
  const Json policy =
      Json::parse(R"({"_org_policy": true, "directModelHosts": [" *.Corp.example", "one.example", ""]})");
  const auto refusal = [&](const std::string& host) { return policy_refusal({.base_url = "https://" + host}, policy); };
  EXPECT_EQ(refusal("a.b.corp.example") + refusal("ONE.example:8"), "");
  for (const std::string host : {"corp.example", "evilcorp.example", "a.one.example"}) {
    EXPECT_EQ(refusal(host), "organisation policy does not allow " + host + " (directModelHosts)");
  }
}

TEST_F(Routes, ReadAProvidersCatalogue) {
  serve({{.body = R"({"data": [{"id": "a", "context_length": 0, "max_model_len": 7}, {"id": "b"}, {}]})"},
         {401, R"({"error": {"code": "bad_key"}})"}});
  // A context length of 0 counts as unknown, so the next field supplies 7. A model without either
  // field gets 0, and an entry without an id is left out.
  EXPECT_THAT(fetch_catalog(server->url(), "k"), ElementsAre(Pair("a", 7), Pair("b", 0)));
  EXPECT_THAT([&] { fetch_catalog(server->url(), "k"); }, testing::ThrowsMessage<Error>("HTTP 401: bad_key"));
}

}  // namespace
}  // namespace qorvane::gateway::routes
