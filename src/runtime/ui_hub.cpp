/*
 * Keeps a bounded history of what agents do and passes each event on to subscribers. Records from
 * outside are first mapped to events; `emit` then fills in missing fields, cleans and shortens the
 * text, numbers the event and stores it in a ring for all agents and in one for each agent it
 * concerns. The rings share one immutable event through pointers, so readers can filter a copied
 * list without the lock. One mutex guards the rings, the sequence number and the subscriber list,
 * and subscribers are called after it is released.
 */
#include "runtime/ui_hub.hpp"

#include "base/hash.hpp"
#include "base/lenient_json.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"

namespace qorvane::runtime {
namespace {

constexpr size_t summary_limit = 180;
constexpr size_t salient_limit = 120;
constexpr size_t detail_limit = 50'000;
constexpr size_t data_string_limit = 10'000;
constexpr size_t data_collection_limit = 200;
constexpr int data_depth_limit = 6;

// Removes terminal control sequences, then the control characters that remain, except line feeds,
// carriage returns and tabs. Text without an escape byte skips the decoding and the regex. Bytes
// from 0x80 up are kept, so UTF-8 text survives.
std::string sanitize_text(std::string_view text) {
  static const Regex escapes(R"(\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07]*?(?:\x07|\x1b\\))");
  std::string clean = contains(text, "\x1b") ? escapes.replace(decode_lossy(text), "") : std::string(text);
  std::erase_if(clean, [](unsigned char c) { return c == 0x7F || (c < 0x20 && c != '\n' && c != '\r' && c != '\t'); });
  return clean;
}

std::string one_line(std::string_view text, size_t limit) {
  return ellipsize(collapse_spaces(sanitize_text(text)), limit);
}

std::string bounded_text(std::string_view text, size_t limit) {
  constexpr size_t room_for_mark = 20;
  std::string clean = sanitize_text(text);
  // A text never has more characters than bytes, so the cheap byte count settles most short texts
  // before any characters are counted.
  if (clean.size() <= limit || char_count(clean) <= limit) return clean;
  // The mark takes 14 of the 20 characters set aside, so the result stays within the limit: 49,980
  // + 14 for a limit of 50,000. The limit must be at least 20, or the subtraction wraps around.
  return first_chars(clean, limit - room_for_mark) + "\n… [truncated]";
}

void bound_data(Json& value, int level) {
  // Counted before anything is cut, as both collection branches need the original size.
  const size_t dropped = value.size() - std::min(value.size(), data_collection_limit);
  // At the depth limit a nested collection is flattened to its text, which ends the recursion.
  if (level >= data_depth_limit || value.is_string()) {
    value = bounded_text(value.truthy() ? value.text() : "", data_string_limit);
  } else if (value.is_object()) {
    value.mutable_members().resize(value.size() - dropped);
    for (auto& [key, member] : value.mutable_members()) bound_data(member, level + 1);
    // Added after the cut and so on top of the limit: 250 members become the first 200 and a
    // `_truncated_items` of 50.
    if (dropped) value.set("_truncated_items", dropped);
  } else if (value.is_array()) {
    value.mutable_items().resize(value.size() - dropped);
    for (Json& item : value.mutable_items()) bound_data(item, level + 1);
    if (dropped) value.push_back(fmt::format("… {} item(s) truncated", dropped));
  }
}

void complete_and_bound(AgentUIEvent& event) {
  if (event.event_type.empty()) event.event_type = "event";
  if (event.event_id.empty()) event.event_id = random_hex(32);
  if (event.timestamp == 0) event.timestamp = unix_time();
  event.summary = one_line(event.summary, summary_limit);
  event.detail = bounded_text(event.detail, detail_limit);
  if (!event.data.truthy()) event.data = Json::object();
  bound_data(event.data, 0);
  // Readers look fields up by key, so data that is a list or a scalar is wrapped as an object.
  // This follows the bounding, so the wrapper does not use up a level of depth.
  if (!event.data.is_object()) event.data = Json::object({{"value", event.data}});
}

// A "system" record is told apart by its `kind`: "tool" becomes "tool_finished" and "output"
// becomes "tool_output". Other records keep their type, or get "event" when they have none.
std::string stored_kind(const Json& record) {
  std::string kind = first_text(record, {"type", "event_type"}, "event");
  if (kind == "system" && record["kind"].str() == "tool") return "tool_finished";
  if (kind == "system" && record["kind"].str() == "output") return "tool_output";
  return kind;
}

// What the record says comes before the caller's agent and terminal. The whole record is kept as
// the event's data, so fields without a place of their own are not lost here.
AgentUIEvent event_from_record(const Json& record, const std::string& agent_id, const std::string& terminal_name) {
  const std::string kind = stored_kind(record);
  AgentUIEvent event{
      .event_type = kind,
      .agent_id = first_text(record, {"agentId", "agent_id"}, agent_id),
      .parent_agent_id = first_text(record, {"parentAgentId"}),
      .target_agent_id = first_text(record, {"toAgentId"}),
      .terminal_name = first_text(record, {"terminalName"}, terminal_name),
      .run_id = first_text(record, {"runId"}),
      .step_id = first_text(record, {"stepId", "node"}),
      .tool_call_id = first_text(record, {"toolCallId"}, first_text(record["meta"], {"call_id"})),
      .status = first_text(record, {"status"}),
      .data = record,
  };
  // With no terminal from the record or the caller, the one that belongs to the agent's scope is
  // used.
  if (event.terminal_name.empty()) event.terminal_name = agent_scope_terminal(get_agent(event.agent_id));
  if (kind == "tool_started") {
    event.summary =
        first_text(record, {"name", "content"}, "tool") + " " + one_line(record["command"].text(), salient_limit);
  } else if (kind == "tool" || kind == "tool_finished") {
    event.summary =
        first_text(record, {"content"}, "tool") + " " + one_line(record["meta"]["salient"].text(), salient_limit);
  } else {
    event.summary = first_text(record, {"summary", "message", "content", "command", "stepId", "node"}, kind);
    event.detail = first_text(record, {"detail", "output", "content"});
  }
  return event;
}

// In libstdc++ a string of up to 15 bytes lies inside the string object, which `sizeof` has
// counted already. A longer one has its own block, with one byte more for the terminator.
size_t heap_bytes(const std::string& text) { return text.capacity() > 15 ? text.capacity() + 1 : 0; }

size_t heap_bytes(const Json& value) {
  size_t bytes = value.is_string() ? heap_bytes(value.str()) : 0;
  for (const Json& item : value.items()) bytes += sizeof(Json) + heap_bytes(item);
  for (const auto& [key, member] : value.members())
    bytes += sizeof(Json::Member) + heap_bytes(key) + heap_bytes(member);
  return bytes;
}

/// The memory that a stored event keeps, its control block included.
size_t footprint(const AgentUIEvent& event) {
  // Counts the pointer in the ring as well. An event held by several rings is counted in full in
  // each.
  size_t bytes = sizeof(AgentUIEvent) + 2 * sizeof(void*) + sizeof(UIEventPtr) + heap_bytes(event.data);
  for (const std::string* text : {&event.event_type, &event.agent_id, &event.parent_agent_id, &event.target_agent_id,
                                  &event.terminal_name, &event.run_id, &event.step_id, &event.tool_call_id,
                                  &event.summary, &event.detail, &event.status, &event.event_id})
    bytes += heap_bytes(*text);
  return bytes;
}

// Returns the last `limit` events, oldest first. A limit of 0 still gives one event if there is
// any.
template <class Events>
std::vector<UIEventPtr> newest(const Events& events, size_t limit) {
  const size_t count = std::min(events.size(), std::max<size_t>(limit, 1));
  return {events.end() - static_cast<ptrdiff_t>(count), events.end()};
}

}  // namespace

// Raises the two counts to at least 100 and 50. The byte limit is taken as given and applies to
// each ring separately.
AgentUIEventHub::AgentUIEventHub(size_t max_events, size_t per_agent, size_t max_bytes)
    : max_events_(std::max<size_t>(max_events, 100)),
      per_agent_(std::max<size_t>(per_agent, 50)),
      max_bytes_(max_bytes) {}

/// The newest event always stays, however large.
void AgentUIEventHub::push_bounded(Ring& ring, const UIEventPtr& event, size_t capacity) const {
  ring.events.push_back(event);
  ring.bytes += footprint(*event);
  while (ring.events.size() > capacity || (ring.bytes > max_bytes_ && ring.events.size() > 1)) {
    // Subtracts what was added when the event came in: stored events are const, so their footprint
    // does not change between the two.
    ring.bytes -= footprint(*ring.events.front());
    ring.events.pop_front();
  }
}

UIEventPtr AgentUIEventHub::emit(AgentUIEvent event) {
  // Done before the lock is taken, so cleaning a large event does not hold up other threads.
  complete_and_bound(event);
  std::unique_lock lock(mutex_);
  // Numbered under the same lock as the pushes, so the order within each ring is the order of the
  // numbers.
  event.seq = ++seq_;
  event.monotonic_time = Clock::now();
  const auto stored = std::make_shared<const AgentUIEvent>(std::move(event));
  push_bounded(all_, stored, max_events_);
  // The set merges an agent that is its own target, which would otherwise get the event twice in
  // its ring.
  for (const std::string& id : std::set{stored->agent_id, stored->target_agent_id})
    if (!id.empty()) push_bounded(by_agent_[id], stored, per_agent_);
  // The callbacks run from this copy without the lock, so one may emit or unsubscribe without a
  // deadlock. A callback removed meanwhile can still receive this event.
  const auto subscribers = subscribers_;
  lock.unlock();

  for (const auto& subscriber : subscribers) best_effort("deliver a UI event", [&] { (*subscriber)(*stored); });
  return stored;
}

std::vector<UIEventPtr> AgentUIEventHub::ingest(const std::string& agent_id, const Json::Array& records,
                                                const std::string& terminal_name) {
  std::vector<UIEventPtr> stored;
  // A record that is no object becomes one, with its text as `content`.
  for (const Json& record : records)
    stored.push_back(emit(event_from_record(record.is_object() ? record : Json::object({{"content", record.text()}}),
                                            agent_id, terminal_name)));
  return stored;
}

void AgentUIEventHub::ingest(const LoopEvents& events) {
  const std::string agent_id = acting_agent_id();
  for (const LoopEvent& event : events) emit(event_from_record(event.to_json(), agent_id, {}));
}

AgentUIEventHub::Snapshot AgentUIEventHub::agent_events(const std::string& agent_id, size_t limit) const {
  const std::lock_guard lock(mutex_);
  const auto ring = by_agent_.find(agent_id);
  return {seq_, ring == by_agent_.end() ? std::vector<UIEventPtr>() : newest(ring->second.events, limit)};
}

AgentUIEventHub::Snapshot AgentUIEventHub::events(const std::string& terminal_name, size_t limit) const {
  std::unique_lock lock(mutex_);
  // For a named terminal the whole ring is copied and the limit applied after the filter. Cutting
  // first would miss that terminal's older events whenever others have been busier.
  Snapshot snapshot{seq_, newest(all_.events, terminal_name.empty() ? limit : all_.events.size())};
  lock.unlock();
  if (terminal_name.empty()) return snapshot;
  std::erase_if(snapshot.events, [&](const UIEventPtr& event) {
    return !is_one_of(terminal_name, {event->terminal_name, event->data["sourceTerminalName"].str(),
                                      event->data["targetTerminalName"].str()});
  });
  snapshot.events = newest(snapshot.events, limit);
  return snapshot;
}

ScopeExit AgentUIEventHub::subscribe(Subscriber callback) {
  const auto subscriber = std::make_shared<Subscriber>(std::move(callback));
  const std::lock_guard lock(mutex_);
  subscribers_.push_back(subscriber);
  // Unsubscribes when it runs. It holds a plain pointer to the hub, which must outlive it, and
  // takes the mutex, so it must not run while that is held.
  return ScopeExit([this, subscriber] {
    const std::lock_guard unsubscribing(mutex_);
    std::erase(subscribers_, subscriber);
  });
}

void AgentUIEventHub::forget_agent(const std::string& agent_id) {
  const std::lock_guard lock(mutex_);
  // Drops only the agent's own ring. Its events stay in the common one until newer ones push them
  // out, and a later event starts a new ring.
  by_agent_.erase(agent_id);
}

void AgentUIEventHub::reset() {
  const std::lock_guard lock(mutex_);
  all_ = {};
  by_agent_.clear();
  // Numbering starts over, so a number kept from before cannot be compared with later ones.
  // Subscribers stay.
  seq_ = 0;
}

AgentUIEventHub& ui_hub() {
  static AgentUIEventHub hub;
  return hub;
}

}  // namespace qorvane::runtime
