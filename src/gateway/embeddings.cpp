/*
 * Gets embedding vectors and relevance rankings from the gateway, and spares it when it fails.
 * `embed` answers what it can from a cache shared by all threads and sends the rest in batches;
 * its result is complete or absent. `rank` keeps no answers and has a pause of its own, so trouble
 * with one service does not stop the other. Callers get an empty optional when the gateway could
 * not or should not be asked, and can fall back on something else.
 */
#include "gateway/embeddings.hpp"

#include <cmath>
#include <deque>
#include <numeric>
#include <unordered_map>

#include "base/env.hpp"
#include "base/hash.hpp"
#include "base/locked.hpp"
#include "gateway/answers.hpp"
#include "gateway/origins.hpp"
#include "gateway/profiles.hpp"
#include "gateway/sign_in.hpp"
#include "safety/credential_content.hpp"

namespace qorvane::gateway::embeddings {
namespace {

constexpr size_t max_batch = 64;
// Texts are cut to this length before they are looked up, so two that differ only beyond it share
// one cache entry.
constexpr size_t max_chars = 8000;

// An unset variable, or one that is no number, gives the fallback.
Seconds seconds_from(const std::string& variable, double fallback) {
  return Seconds(parse_double(env::get(variable)).value_or(fallback));
}

struct Settings {
  Seconds embed_timeout = seconds_from("QORVANE_EMBED_TIMEOUT", 30);
  Seconds embed_cooldown = seconds_from("QORVANE_EMBED_COOLDOWN", 300);
  Seconds rank_timeout = seconds_from("QORVANE_RANK_TIMEOUT", 8);
  Seconds rank_cooldown = seconds_from("QORVANE_RANK_COOLDOWN", 120);
  Seconds rank_slow = seconds_from("QORVANE_RANK_SLOW", 3);
};

// The variables are read once, at first use; changing them later has no effect on the running
// process.
const Settings& settings() {
  static const Settings values;
  return values;
}

/// Vectors by the digest of their text. When it is full, the oldest eighth goes.
class VectorCache {
 public:
  // The pointer leads into the map and lasts only until its entry is erased, so the caller must
  // hold the cache's lock until it has copied the vector.
  const Vector* find(const std::string& text) const {
    const auto found = vectors_.find(sha1_hex(text));
    return found == vectors_.end() ? nullptr : &found->second;
  }

  void put(const std::string& text, const Vector& vector) {
    // Age counts from insertion, not from last use. At 512 entries the 64 oldest go at once, so
    // the next 63 new texts need no eviction.
    if (order_.size() >= capacity) {
      for (size_t n = 0; n < capacity / 8; ++n) {
        vectors_.erase(order_.front());
        order_.pop_front();
      }
    }
    std::string key = sha1_hex(text);
    // Only a new key joins the queue. A key queued twice would be evicted by its older place and
    // leave a stale one behind.
    if (vectors_.insert_or_assign(key, vector).second) order_.push_back(std::move(key));
  }

 private:
  static constexpr size_t capacity = 512;
  std::unordered_map<std::string, Vector> vectors_;
  std::deque<std::string> order_;
};

/// Why a service is being left alone, and until when.
struct CoolDown {
  // Already over, so a default value means no pause.
  Deadline end{0s};
  std::string reason;
};

Locked<VectorCache> cache;
Locked<CoolDown> embedding_pause;
Locked<CoolDown> ranking_pause;

// A session given by the caller wins; the stored one is loaded only without it. If loading fails,
// the result is empty.
std::optional<Json> session_to_use(const Json& given) {
  std::optional<Json> session = given;
  if (!given.truthy()) best_effort("load the gateway session", [&] { session = load_session(); });
  return session && session->truthy() ? session : std::nullopt;
}

/// The status is 0 when the gateway could not be asked.
net::HttpResponse post(std::string_view path, Json body, const Json& session, Seconds timeout) {
  try {
    // What is embedded or ranked (memories, skills, a query) goes to the gateway as a chat request does: masked.
    safety::mask_credential_content(body);
    net::HttpRequest request = gateway_request(resolve_profile(QORVANE_BASE), session, path, body);
    // Lets the gateway give up, rather than bill, an answer that nobody waits for.
    request.headers.emplace_back("X-Client-Timeout", fmt::format("{:.0f}", std::max(1.0, std::floor(timeout.count()))));
    // The header carries whole seconds, rounded down but at least 1: 8.9 s is announced as 8, and
    // 0.5 s as 1. The request itself keeps the exact value.
    request.timeout = timeout;
    return net::fetch(request);
  } catch (const std::exception&) {
    return {};
  }
}

Json member_of(const net::HttpResponse& response, std::string_view key) {
  return Json::parse_or_null(response.body).take(key);
}

/// Appends the batch's vectors. False on any failure.
bool fetch_batch(const Strings& texts, const Json& session, std::vector<Vector>& vectors) {
  const auto response = post("/api/embed", Json::object({{"input", texts}}), session, settings().embed_timeout);
  // An unreachable gateway starts no pause, so the next call tries again; an HTTP error below does
  // start one.
  if (response.status == 0) return false;
  if (response.status != 200) {
    embedding_pause.set({Deadline(settings().embed_cooldown),
                         fmt::format("HTTP {}: {}", response.status, body_excerpt(response, 120))});
    return false;
  }
  const Json rows = member_of(response, "embeddings");
  // Vectors are matched to texts by position alone, so a reply with a row too many or too few is
  // useless as a whole.
  if (rows.items().size() != texts.size() || !std::ranges::all_of(rows.items(), &Json::is_array)) return false;
  for (const Json& row : rows.items()) {
    Vector& vector = vectors.emplace_back();
    for (const Json& number : row.items()) vector.push_back(number.as_double());
  }
  return true;
}

std::optional<std::vector<Vector>> fetch_vectors(const Strings& texts, const Json& given_session) {
  const auto session = cooling_down() ? std::nullopt : session_to_use(given_session);
  if (!session) return std::nullopt;
  std::vector<Vector> vectors;
  for (auto next = texts.begin(); next != texts.end();) {
    const auto first = next;
    // Stops at the end of the texts: 130 of them go out as 64, 64 and 2.
    std::ranges::advance(next, max_batch, texts.end());
    // One failed batch discards the vectors of those before it, and none of them reaches the
    // cache.
    if (!fetch_batch({first, next}, *session, vectors)) return std::nullopt;
  }
  // An expired pause still holds its reason, which `degraded` would go on reporting; success
  // clears it.
  embedding_pause.set({});
  return vectors;
}

std::optional<std::vector<Ranked>> fetch_ranking(const Json& body, const Json& session) {
  const TimePoint start = Clock::now();
  const auto response = post("/api/rank", body, session, settings().rank_timeout);
  if (response.status == 404) {
    ranking_pause.set({.end = Deadline()});  // this gateway has no ranking at all
  } else if (response.status != 200 || elapsed_since(start) >= settings().rank_slow) {
    // A slow answer is still used, but it pauses the calls after it: with the defaults, a 200
    // after 4 s returns its ranking, and for the next 120 s `rank` returns nothing. Status 0 lands
    // here too.
    ranking_pause.set({.end = Deadline(settings().rank_cooldown)});
  }
  const Json rows = member_of(response, "ranked");
  if (response.status != 200 || !rows.is_array()) return std::nullopt;
  std::vector<Ranked> ranking;
  for (const Json& row : rows.items()) {
    // A row without a score counts as 0; one whose score is no number, or that has no id, is
    // skipped.
    const std::optional<double> score = row.has("score") ? row["score"].to_double() : 0.0;
    if (row.has("id") && score) ranking.push_back({row["id"].text(), *score});
  }
  return ranking;
}

}  // namespace

std::optional<std::vector<Vector>> embed(const Strings& texts, const Json& session) {
  std::vector<Vector> vectors(texts.size());
  Strings missing;
  // `places[n]` is where `missing[n]` belongs in the result. With texts a, b, c and only b cached,
  // `missing` is a, c and `places` is 0, 2.
  std::vector<size_t> places;
  for (size_t at = 0; at < texts.size(); ++at) {
    std::string text = first_chars(texts[at], max_chars);
    // Locked for one text at a time and released before the request, so other threads need not
    // wait for the network.
    const auto known = cache.lock();
    if (const Vector* vector = known->find(text)) {
      vectors[at] = *vector;
    } else {
      missing.push_back(std::move(text));
      places.push_back(at);
    }
  }
  if (missing.empty()) return vectors;

  auto fetched = fetch_vectors(missing, session);
  if (!fetched) return std::nullopt;
  for (size_t n = 0; n < missing.size(); ++n) {
    // The cache copies the vector, so this must come before the next line moves it away.
    cache.lock()->put(missing[n], (*fetched)[n]);
    vectors[places[n]] = std::move((*fetched)[n]);
  }
  return vectors;
}

std::optional<std::vector<Ranked>> rank(std::string_view query, const std::vector<Candidate>& candidates,
                                        std::optional<int> top_k, const Json& session) {
  // An empty list means that there was nothing to rank; an empty optional means that no ranking
  // could be had.
  if (is_blank(query) || candidates.empty()) return std::vector<Ranked>{};
  if (!ranking_pause.lock()->end.expired()) return std::nullopt;
  Json items;
  for (const auto& [id, text] : candidates) {
    // A candidate without text is not sent.
    if (!text.empty()) items.push_back(Json::object({{"id", id}, {"text", first_chars(text, max_chars)}}));
  }
  if (items.empty()) return std::vector<Ranked>{};
  Json body = Json::object({{"query", first_chars(trim(query), max_chars)}});
  body.set("candidates", std::move(items));
  if (top_k) body.set("top_k", std::max(1, *top_k));
  const auto signed_in = session_to_use(session);
  return signed_in ? fetch_ranking(body, *signed_in) : std::nullopt;
}

double cosine(const Vector& a, const Vector& b) {
  if (a.size() != b.size()) return 0;
  const auto dot = [](const Vector& x, const Vector& y) {
    // The start value must be a double: with a plain 0 the sum would be cut to an integer at each
    // step.
    return std::inner_product(x.begin(), x.end(), y.begin(), 0.0);
  };
  const double similarity = dot(a, b) / (std::sqrt(dot(a, a)) * std::sqrt(dot(b, b)));
  // A vector of zeros, or an empty one, makes this 0/0; the result is then 0 instead of NaN, which
  // would upset any sorting by it.
  return std::isfinite(similarity) ? similarity : 0;
}

bool available() { return !cooling_down() && session_to_use({}); }

bool cooling_down() { return degraded().degraded; }

Degradation degraded() {
  // One copy taken under the lock, so the three values describe the same pause.
  const CoolDown pause = embedding_pause.get();
  return {.degraded = !pause.end.expired(), .last_error = pause.reason, .left = pause.end.remaining()};
}

}  // namespace qorvane::gateway::embeddings
