/*
 * Runs a web search by asking a chain of engines in turn until one gives results. The registry
 * starts from the built-in engines and is overlaid with the user's JSON file, then with the
 * search_engine setting; bad entries are collected in its `errors`. For each name in the chain,
 * search consults engine_unusable, has ask_engine send the request and parse_results turn the body
 * into items. A failing engine leaves an outcome text and the next one is tried; when none
 * succeeds, these outcomes and the registry's errors make up the message.
 */
#include "web/search.hpp"

#include "base/env.hpp"
#include "base/text.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "foundation/runtime_config.hpp"
#include "gateway/answers.hpp"
#include "gateway/profiles.hpp"
#include "gateway/sign_in.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "web/cookies.hpp"
#include "web/html_query.hpp"
#include "web/transport.hpp"
#include "web/untrusted.hpp"

namespace qorvane::web {
namespace {

// Set on each request, so a chain of slow engines can take several times as long.
constexpr Seconds engine_timeout = 10s;
constexpr Seconds connect_timeout = 5s;

// `settings` repeats the fields as JSON so that engine_from can lay a user's record over them. The
// parser is not repeated there and is carried in its field alone.
SearchEngine builtin(std::string name, std::string kind, std::string url, std::string parser, std::string describe) {
  SearchEngine engine{.name = name, .kind = kind, .url = url, .parser = parser, .describe = describe};
  engine.settings = Json::object({{"kind", kind}, {"url", url}, {"describe", describe}});
  return engine;
}

// Built once, on first use. The order here is the order in which they are tried by default.
const std::vector<SearchEngine>& builtin_engines() {
  static const std::vector<SearchEngine> engines = {
      builtin("duckduckgo", "html", "https://html.duckduckgo.com/html/?q={query}&kl={region}&df={timelimit}",
              "duckduckgo", "DuckDuckGo's results page"),
      builtin("google", "html", "https://www.google.com/search?q={query}&num={max}&hl=en&tbs=qdr:{timelimit}", "google",
              "Google's results page"),
      builtin("cn-bing", "html", "https://cn.bing.com/search?q={query}&count={max}", "bing",
              "Bing's results page for China"),
      builtin("qorvane_search", "json",
              "{api_url}/v1/search?q={query}&max_results={max}&region={region}&timelimit={timelimit}", "",
              "Qorvane's search API with your own API key"),
      builtin("qorvane_gateway", "gateway", "{gateway}/api/search", "", "Search through your signed-in account"),
  };
  return engines;
}

// Sources in order: the application's setting for the built-in qorvane_search, the engine's
// `api_key`, then the environment variable named by `api_key_env`. An empty result means that no
// key was found, and engine_unusable relies on that.
std::string api_key(const SearchEngine& engine) {
  if (engine.name == "qorvane_search" && engine.builtin) {
    const std::string key = foundation::config_text("search_qorvane_api_key");
    if (!key.empty()) return key;
  }
  if (const std::string key = engine.settings["api_key"].str(); !key.empty()) return key;
  const std::string variable =
      engine.settings["api_key_env"].str_or(engine.name == "qorvane_search" ? "QORVANE_SEARCH_API_KEY" : "");
  return variable.empty() ? std::string() : env::get(variable);
}

// Asks whether the field is present, not whether it holds anything, so an engine with an empty
// `api_key` and no other source is reported as lacking a key instead of being asked without one.
bool needs_key(const SearchEngine& engine) {
  return engine.name == "qorvane_search" || engine.settings.has("api_key") || engine.settings.has("api_key_env");
}

// Serves both addresses and header values. The query, region and time limit are percent-encoded,
// while the key goes in as it stands, as in "Bearer {api_key}". An empty region or time limit
// leaves its parameter with an empty value.
std::string fill(std::string text, const SearchEngine& engine, const SearchQuery& query) {
  const auto put = [&](std::string_view mark, const std::string& value) { text = replace_all(text, mark, value); };
  put("{query}", net::percent_encode(query.query));
  put("{max}", std::to_string(query.max_results));
  put("{region}", net::percent_encode(query.region));
  put("{timelimit}", net::percent_encode(query.timelimit));
  put("{api_key}", api_key(engine));
  // With the trailing slash removed, "{api_url}/v1/search" has a single slash there whether or not
  // the setting ends in one.
  put("{api_url}", trim_right(foundation::config_text("search_qorvane_api_url"), "/"));
  return text;
}

// From "/l/?uddg=a%2Fb&x=1" the key "uddg" gives "a/b". Names are compared undecoded and the first
// match counts; a missing key looks the same as an empty value.
std::string query_value(std::string_view url, std::string_view key) {
  const size_t start = url.find('?');
  if (start == url.npos) return {};
  for (const std::string& pair : split(url.substr(start + 1), "&")) {
    const auto [name, value] = split_once(pair, "=");
    if (name == key) return net::query_decode(value);
  }
  return {};
}

Json item(std::string title, std::string url, std::string snippet) {
  return Json::object({{"title", std::move(title)}, {"url", std::move(url)}, {"snippet", std::move(snippet)}});
}

Json parse_duckduckgo(const HtmlDocument& page, int most) {
  Json found = Json::array();
  for (const GumboNode* result : find_all(page.root(), has_class("result"))) {
    const GumboNode* link = find_one(*result, tag_with_class(GUMBO_TAG_A, "result__a"));
    if (!link) continue;
    std::string url = attribute_of(*link, "href");
    // A result link may lead through a redirect whose `uddg` parameter holds the real address; a
    // link without it is used as it stands. One that starts with "//" lacks a scheme and is given
    // https.
    if (const std::string target = query_value(url, "uddg"); !target.empty()) url = target;
    if (url.starts_with("//")) url = "https:" + url;
    const GumboNode* snippet = find_one(*result, has_class("result__snippet"));
    found.push_back(item(text_of(*link), url, snippet ? text_of(*snippet) : ""));
    if (int(found.size()) >= most) break;
  }
  return found;
}

// Recognises a result by its build, a link with an H3 inside, and not by class names. Snippets
// stay empty.
Json parse_google(const HtmlDocument& page, int most) {
  Json found = Json::array();
  for (const GumboNode* link : find_all(page.root(), tag_is(GUMBO_TAG_A))) {
    const GumboNode* heading = find_one(*link, tag_is(GUMBO_TAG_H3));
    if (!heading) continue;
    std::string url = attribute_of(*link, "href");
    // A "/url?" link is a redirect with its target in `q`. It is unpacked before the check below,
    // which drops addresses that do not parse.
    if (url.starts_with("/url?")) url = query_value(url, "q");
    if (!net::Url::parse(url)) continue;
    found.push_back(item(text_of(*heading), url, ""));
    if (int(found.size()) >= most) break;
  }
  return found;
}

Json parse_bing(const HtmlDocument& page, int most) {
  Json found = Json::array();
  for (const GumboNode* result : find_all(page.root(), tag_with_class(GUMBO_TAG_LI, "b_algo"))) {
    const GumboNode* heading = find_one(*result, tag_is(GUMBO_TAG_H2));
    // The link is looked up inside the heading, because other links in the entry are not its
    // title.
    const GumboNode* link = heading ? find_one(*heading, tag_is(GUMBO_TAG_A)) : nullptr;
    if (!link) continue;
    const GumboNode* snippet = find_one(*result, tag_is(GUMBO_TAG_P));
    found.push_back(item(text_of(*link), attribute_of(*link, "href"), snippet ? text_of(*snippet) : ""));
    if (int(found.size()) >= most) break;
  }
  return found;
}

// "data.items" goes to `data` and then to its `items`; empty steps are skipped, so an empty path
// gives `value` itself. The result can refer into `value` and must not be used after it is gone.
const Json& at_path(const Json& value, std::string_view path) {
  const Json* at = &value;
  for (const std::string& key : split(path, ".")) {
    if (!key.empty()) at = &(*at)[key];
  }
  return *at;
}

// The engine's settings say where things are, as dotted paths: `results` for the list, then
// `title`, `url_key` and `snippet` within an entry. `url_key` has its own name because `url` is
// already the engine's address. Gateway answers come through here too, with the default names
// unless a record changes them.
Json parse_json(const SearchEngine& engine, const std::string& body, int most) {
  const auto answer = Json::try_parse(body);
  if (!answer) throw ValueError("the answer is not JSON");
  const Json& list = at_path(*answer, engine.settings["results"].str_or("results"));
  if (!list.is_array()) throw ValueError("the answer holds no list of results");
  const std::string title = engine.settings["title"].str_or("title");
  const std::string url = engine.settings["url_key"].str_or("url");
  const std::string snippet = engine.settings["snippet"].str_or("snippet");
  Json found = Json::array();
  for (const Json& each : list.items()) {
    // An entry without a text address is passed over and does not fail the rest.
    if (!at_path(each, url).is_string()) continue;
    found.push_back(item(at_path(each, title).str(), at_path(each, url).str(), at_path(each, snippet).text()));
    if (int(found.size()) >= most) break;
  }
  return found;
}

net::HttpResponse ask_engine(const SearchEngine& engine, const SearchQuery& query) {
  // Built from the backend profile and the session. The engine's url and headers play no part,
  // which is why read_engine_file accepts a gateway engine without a url.
  if (engine.kind == "gateway") {
    const auto session = gateway::load_session();
    net::HttpRequest request =
        gateway::gateway_request(gateway::get_backend_profile(), session.value_or(Json()), "/api/search",
                                 Json::object({{"query", query.query},
                                               {"max_results", query.max_results},
                                               {"region", query.region},
                                               {"timelimit", query.timelimit}}));
    request.timeout = engine_timeout;
    request.connect_timeout = connect_timeout;
    request.cancel = query.cancel;
    return net::fetch(request);
  }
  net::HttpRequest request{.url = fill(engine.url, engine, query), .timeout = engine_timeout};
  request.connect_timeout = connect_timeout;
  request.cancel = query.cancel;
  request.headers = {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) qorvane-cli"}, {"Accept-Language", "en"}};
  if (engine.name == "qorvane_search" && engine.builtin) request.headers.emplace_back("X-API-KEY", api_key(engine));
  // Values are filled like the address, so a key can travel in a header instead of in the url.
  for (const auto& [name, value] : engine.settings["headers"].members()) {
    request.headers.emplace_back(name, fill(value.str(), engine, query));
  }
  // Parsed after filling, since a template such as "{api_url}/v1/search" is no address until the
  // setting is in. The host then selects the cookies.
  const auto url = net::Url::parse(request.url);
  if (!url) throw ValueError("its address is not a URL: " + request.url);
  request.cookies = cookies_for(url->host);
  net::HttpResponse response = send_web_request(request, [](const net::HttpRequest& each) { return net::fetch(each); });
  // Done before search looks at the status, so the headers of a refusal are handed over as well.
  remember_cookies(url->host, response.headers);
  return response;
}

// Lays a record from the file over the engine of the same name, or over nothing for a new one,
// then reads the fields back from the merged settings. A record for "google" with just a `url`
// therefore keeps the kind "html" and the parser "google".
SearchEngine engine_from(const std::string& name, const Json& record, const SearchEngine* base) {
  SearchEngine engine = base ? *base : SearchEngine{.name = name};
  engine.builtin = base != nullptr;
  engine.settings = base ? base->settings : Json::object();
  engine.settings.merge(record);
  // Without a kind, naming a parser implies a results page, and anything else a JSON API.
  engine.kind = engine.settings["kind"].str_or(engine.settings.has("parser") ? "html" : "json");
  engine.url = engine.settings["url"].str();
  // Built-in settings hold no parser, so the copied field is the fallback; without it an
  // overridden engine would lose its parser.
  engine.parser = engine.settings["parser"].str_or(engine.parser);
  engine.describe = engine.settings["describe"].str();
  return engine;
}

}  // namespace

void apply_chain(EngineRegistry& registry, const Strings& chain, std::string_view where);
EngineRegistry read_engine_file();

Path engines_file() { return foundation::active_home() / "search_engines.json"; }

// The setting is applied last and so wins over the file's chain; "auto" or an empty one leaves
// that in force. Commas count as spaces: "google, cn-bing" gives two names.
EngineRegistry load_engine_registry() {
  EngineRegistry registry = read_engine_file();
  const std::string setting = foundation::config_text("search_engine");
  if (setting != "auto" && !setting.empty()) {
    apply_chain(registry, split_words(replace_all(setting, ",", " ")), "the search_engine setting");
  }
  return registry;
}

// A faulty record is noted in `errors` and skipped, so the other engines stay usable, and a
// built-in whose override is rejected keeps its earlier definition.
EngineRegistry read_engine_file() {
  EngineRegistry registry;
  for (const SearchEngine& engine : builtin_engines()) {
    registry.engines[engine.name] = engine;
    registry.chain.push_back(engine.name);
  }
  if (!exists(engines_file())) return registry;
  const Json file = foundation::load_json(engines_file(), Json());
  if (!file.is_object()) {
    registry.errors.push_back(engines_file().string() + " is not a JSON object");
    return registry;
  }
  std::vector<std::string> own;
  for (const auto& [name, record] : file["engines"].members()) {
    if (!record.is_object()) {
      registry.errors.push_back(fmt::format("engine '{}' is not an object", name));
      continue;
    }
    const auto found = registry.engines.find(name);
    SearchEngine engine = engine_from(name, record, found == registry.engines.end() ? nullptr : &found->second);
    if (engine.url.empty() && engine.kind != "gateway") {
      registry.errors.push_back(fmt::format("engine '{}' has no url", name));
      continue;
    }
    if (!is_one_of(engine.kind, {"html", "json", "gateway"})) {
      registry.errors.push_back(fmt::format("engine '{}' has an unknown kind '{}'", name, engine.kind));
      continue;
    }
    // An overridden built-in already has its place in the chain; adding it here would have it
    // tried twice.
    if (found == registry.engines.end()) own.push_back(name);
    registry.engines[name] = std::move(engine);
  }
  // The user's own engines come first unless the file or the setting gives the order.
  registry.chain.insert(registry.chain.begin(), own.begin(), own.end());
  // Engines that the file's chain omits are not tried by default but stay in `engines`, so a query
  // can still name them.
  apply_chain(registry, file["chain"].strings(), "the file's chain");
  return registry;
}

// An empty chain changes nothing. Otherwise it replaces the order, and just names found in
// `engines` get in; search relies on that when it looks up the registry's chain without a check.
void apply_chain(EngineRegistry& registry, const Strings& chain, std::string_view where) {
  if (!chain.empty()) {
    registry.chain.clear();
    for (const std::string& name : chain) {
      if (registry.engines.contains(name)) {
        registry.chain.push_back(name);
      } else {
        registry.errors.push_back(fmt::format("{} names an unknown engine '{}'", where, name));
      }
    }
  }
}

std::pair<Path, bool> write_starter_engines() {
  const Path path = engines_file();
  if (exists(path)) return {path, false};
  // The chain is spelled out without "example-json". With no chain in the file, read_engine_file
  // would put that engine first, as one of the user's own.
  const Json starter = Json::object(
      {{"chain", Json::array({"duckduckgo", "google", "cn-bing", "qorvane_search", "qorvane_gateway"})},
       {"engines", Json::object({{"example-json",
                                  Json::object({{"kind", "json"},
                                                {"describe", "An API that answers JSON: replace the address and keys"},
                                                {"url", "https://search.example/api?q={query}&n={max}"},
                                                {"headers", Json::object({{"Authorization", "Bearer {api_key}"}})},
                                                {"api_key_env", "EXAMPLE_SEARCH_KEY"},
                                                {"results", "results"},
                                                {"title", "title"},
                                                {"url_key", "url"},
                                                {"snippet", "snippet"}})}})}});
  // Mode 0600 keeps the file to its owner, since API keys can be written into it.
  foundation::save_json_atomic(path, starter, {.mode = 0600, .newline = true});
  return {path, true};
}

// Gives the reason why an engine cannot be asked, or an empty string when it can. No search
// request is made, so search can use it for the list of available engines as well as for skipping.
std::string engine_unusable(const SearchEngine& engine) {
  if (needs_key(engine) && api_key(engine).empty()) {
    return engine.name == "qorvane_search" ? "needs an API key (the setting search_qorvane_api_key)"
                                           : "needs an API key";
  }
  if (engine.kind == "gateway") {
    std::optional<Json> session;
    // If loading fails, `session` stays empty, which then reads as not signed in.
    best_effort("load the gateway session", [&] { session = gateway::load_session(); });
    if (!session || !session->truthy()) return "needs a signed-in account (/login)";
  }
  if (engine.kind == "html" && !is_one_of(engine.parser, {"duckduckgo", "google", "bing"})) {
    return fmt::format("unknown parser '{}'", engine.parser);
  }
  return {};
}

Json parse_results(const SearchEngine& engine, const std::string& body, int max_results) {
  if (engine.kind == "json" || engine.kind == "gateway") return parse_json(engine, body, max_results);
  const HtmlDocument page(body);
  if (engine.parser == "duckduckgo") return parse_duckduckgo(page, max_results);
  if (engine.parser == "google") return parse_google(page, max_results);
  if (engine.parser == "bing") return parse_bing(page, max_results);
  // In a search, engine_unusable reports this beforehand; the throw covers callers that come here
  // directly.
  throw ValueError(fmt::format("unknown parser '{}'", engine.parser));
}

Json search(const SearchQuery& query) {
  const EngineRegistry registry = load_engine_registry();
  const std::vector<std::string>& chain = query.engines.empty() ? registry.chain : query.engines;
  Json available = Json::array();
  // The chain comes first, in the order of trying, then the engines outside it, so the list also
  // shows what a query could name.
  std::vector<std::string> every = registry.chain;
  for (const auto& [name, engine] : registry.engines) {
    if (std::ranges::find(every, name) == every.end()) every.push_back(name);
  }
  for (const std::string& name : every) {
    const auto found = registry.engines.find(name);
    const std::string reason = engine_unusable(found->second);
    available.push_back(Json::object({{"name", name}, {"usable", reason.empty()}, {"reason", reason}}));
  }
  Json attempts = Json::array();
  for (const std::string& name : chain) {
    const auto found = registry.engines.find(name);
    std::string outcome;
    // Engines named by the query replace the chain and can be anything, so here the lookup may
    // fail.
    if (found == registry.engines.end()) {
      outcome = "no such engine";
    } else if (std::string reason = engine_unusable(found->second); !reason.empty()) {
      outcome = "skipped: " + reason;
    } else {
      try {
        const net::HttpResponse response = ask_engine(found->second, query);
        // Any status but 200 is noted with a short excerpt of the body, and the next engine gets
        // its turn.
        if (response.status != 200) {
          // The engine's words are the page's, not ours.
          outcome = fmt::format("HTTP {}, which said:\n{}", response.status,
                                untrusted_content("the engine " + quote_literal(name),
                                                  collapse_spaces(gateway::body_excerpt(response, 120))));
        } else if (Json results = parse_results(found->second, response.body, query.max_results); !results.empty()) {
          return Json::object({{"ok", true},
                               {"result", std::move(results)},
                               {"engine", name},
                               {"error", nullptr},
                               {"engines_available", std::move(available)}});
        } else {
          // A well-formed answer with an empty list also moves on to the next engine.
          outcome = "no results";
        }
      } catch (const Interrupted&) {
        // An interrupted search stops here instead of going on to the next engine.
        throw;
      } catch (const Error& error) {
        outcome = error.what();
      }
    }
    attempts.push_back(Json::object({{"engine", name}, {"result", outcome}}));
  }
  Strings lines;
  for (const Json& each : attempts.items()) lines.push_back("- " + each["engine"].str() + ": " + each["result"].str());
  Strings engines;
  for (const Json& each : available.items()) {
    engines.push_back(each["name"].str() +
                      (each["usable"].as_bool() ? " (usable now)" : " (not usable now: " + each["reason"].str() + ")"));
  }
  std::string error =
      "No engine returned results for this search.\n" + join(lines, "\n") + "\nEngines: " + join(engines, ", ");
  // Problems in the engine configuration surface just in this failure text; a successful answer
  // does not mention them.
  for (const std::string& problem : registry.errors) error += "\nIn " + engines_file().string() + ": " + problem;
  return Json::object({{"ok", false},
                       {"result", Json::array()},
                       {"engine", nullptr},
                       {"error", error},
                       {"engines_available", std::move(available)},
                       {"attempts", std::move(attempts)}});
}

}  // namespace qorvane::web
