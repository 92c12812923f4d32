#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/json.hpp"
#include "gateway/chat.hpp"

/// What this area needs from those above it.
namespace qorvane::gateway {

/// The tools of one request.
struct ToolOffer {
  SharedJson schemas;                           ///< an array of function schemas
  std::map<std::string, std::string> name_map;  ///< wire name to registry name
  /// The credential mask's generation under which the schemas were already judged to hold no credential.
  std::optional<uint64_t> free_of_credentials_under;
};

/// One finished call, for the local training store.
struct TrainingSink {
  Json payload;  ///< the body as first sent; null when nothing was
  std::string model;
  Json billing;
};

/// Any of them may be left empty, and a failure of one never fails a call.
struct Seams {
  std::function<ToolOffer(bool unified, const std::optional<std::set<std::string>>& allowed_names)> offer_tools;
  /// The code points of the schemas that `offer_tools` gives with no names, as dumped; -1 when unknown.
  std::function<int64_t(bool unified)> offered_schema_chars;
  /// Whether the calling thread runs the turn that the user is watching. Default: the main thread does.
  std::function<bool()> on_foreground_thread;
  /// Told the model that answered the foreground agent's step.
  std::function<void(const std::string& model)> foreground_model_served;
  /// Told each usage record as it is made.
  std::function<void(const Json& record)> usage_recorded;
  /// Told what a catalogue says of a model; 0 is unknown.
  std::function<void(const std::string& model, int64_t window, int64_t max_output)> note_model_capability;
  /// Given every call while local capture is on.
  std::function<void(const TrainingSink& sink, const ChatResult& result, const std::string& cwd)> capture_exchange;
};

/// Filled at start-up, before another thread runs.
inline Seams& seams() {
  static Seams instance;
  return instance;
}

}  // namespace qorvane::gateway
