/*
 * Announces contract changes: push turns a transition's result into an event, hands it to the
 * installed sink or else to the bridge, and tells whether it was delivered. The sink and the last
 * notice share one mutex, which is released while the sink runs. A notice equal to the last one
 * within a second is dropped.
 */
#include "bridge/contracts/notify.hpp"

#include <mutex>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bridge/registry.hpp"
#include "bridge/web_bridge.hpp"

namespace qorvane::bridge::contracts {
namespace {

constexpr Seconds min_interval = 1s;

struct Notices {
  std::mutex mutex;
  NoticeSink sink;
  std::string last_summary;
  TimePoint last_at;
};

Notices& notices() {
  // Never freed, so a push during process exit still finds a live mutex.
  static auto* const instance = new Notices;
  return *instance;
}

std::string operation_text(const Json& result) {
  std::string text = result["operation"].str();
  // A result covering several operations has no name of its own, so the names are gathered from
  // its `results`.
  if (!text.empty() || !result["results"].is_array()) return text;
  Strings keys;
  for (const Json& each : result["results"].items())
    if (!each["operation"].str().empty()) keys.push_back(each["operation"].str());
  return first_chars(join(keys, ", "), 200);
}

/// The page attached to this instance's bridge: through its buffer while it runs, else the registry's own sink.
bool deliver_to_bridge(const Json& event) {
  WebBridge& bridge = web_bridge();
  const std::shared_ptr<AgentRegistry> registry = bridge.registry();
  if (!registry) return false;
  if (bridge.is_running()) {
    try {
      // A refusal and an exception both fall through to the registry below.
      if (bridge.push_unsolicited(Json::Array{event})) return true;
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the registry's own sink takes it below
    }
  }
  registry->push_events(Json::Array{event}, "");
  return true;
}

}  // namespace

// An empty sink brings back delivery to the bridge.
void set_notice_sink(NoticeSink sink) {
  const std::scoped_lock lock(notices().mutex);
  notices().sink = std::move(sink);
}

Json contract_event(const std::string& change, const Json& result) {
  const std::string operation = operation_text(result);
  const std::string summary =
      operation.empty() ? fmt::format("contract {}", change) : fmt::format("contract {}: {}", change, operation);
  return Json::object({{"type", "peer-request"},
                       {"kind", "contract-changed"},
                       {"content", summary},
                       {"meta", Json::object({{"change", change},
                                              {"operation", operation},
                                              {"path", ".qorvane/contract/contract.lock.json"},
                                              {"action", "reread-contract"}})}});
}

bool push(const std::string& change, const Json& result) {
  try {
    Notices& state = notices();
    NoticeSink sink;
    {
      const std::scoped_lock lock(state.mutex);
      // Copied out so that a sink may itself call set_notice_sink or push without deadlocking.
      sink = state.sink;
    }
    if (!sink) sink = deliver_to_bridge;
    const Json event = contract_event(change, result);
    const std::string summary = event["content"].str();
    {
      const std::scoped_lock lock(state.mutex);
      if (summary == state.last_summary && Clock::now() - state.last_at < min_interval) return false;
    }
    // The notice is remembered only after delivery, so a failed one can be repeated at once.
    if (!sink(event)) return false;
    const std::scoped_lock lock(state.mutex);
    state.last_summary = summary;
    state.last_at = Clock::now();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace qorvane::bridge::contracts
