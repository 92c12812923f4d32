#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

/// The gateway's embedding and ranking services. Nothing here throws: no value means "use your own lexical
/// method", and a service that refused or was slow is left alone for a while. A null `session` is the saved one.
namespace qorvane::gateway::embeddings {

using Vector = std::vector<double>;

/// One vector for each text, in order.
std::optional<std::vector<Vector>> embed(const Strings& texts, const Json& session = {});

struct Candidate {
  std::string id;
  std::string text;
};
struct Ranked {
  std::string id;
  double score = 0;
};
/// Best first. No value only means that the service was not reached.
std::optional<std::vector<Ranked>> rank(std::string_view query, const std::vector<Candidate>& candidates,
                                        std::optional<int> top_k = {}, const Json& session = {});

/// 0 for vectors that are empty, zero or of different lengths.
double cosine(const Vector& a, const Vector& b);

/// Whether `embed` is worth trying: signed in, and not cooling down.
bool available();
bool cooling_down();

/// For telling the user that a silent fallback is in force.
struct Degradation {
  bool degraded = false;
  std::string last_error;
  Seconds left{};
};
Degradation degraded();

}  // namespace qorvane::gateway::embeddings
