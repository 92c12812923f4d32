#include "context/request_capture.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/exit.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "context/snapshot/records.hpp"
#include "context/snapshot/store.hpp"
#include "gateway/chat_body.hpp"
#include "runtime/state.hpp"

namespace qorvane::context {
namespace {

using gateway::SharedJson;

/// A turn that outruns the disk waits here, rather than pile up copies of its thread.
constexpr size_t max_waiting_requests = 16;
constexpr size_t error_chars = 300;

Json chat_message(std::string_view role, std::string_view content) {
  return Json::object({{"role", role}, {"content", content}});
}

/// The canonical text of each message and tool list that the last request sent, by the value it was made from. The
/// requests of a turn share the values of all but their newest messages, and most often their tools: those are
/// serialised once, not again at every step. Only the writer's thread uses it.
class SentTexts {
  /// The value is held, so that its address names no other while it is here.
  using Entry = std::pair<SharedJson, std::string>;
  using Texts = std::unordered_map<const Json*, Entry>;

 public:
  const std::string& of(const SharedJson& value) {
    if (auto known = next_.find(value.get()); known != next_.end()) return known->second.second;
    auto known = last_.find(value.get());
    auto entry = known != last_.end() ? std::move(known->second) : Entry{value, snapshot::canonical_json(*value)};
    return next_.emplace(value.get(), std::move(entry)).first->second.second;
  }
  /// Once a request is serialised: what it did not send again is let go.
  void done() { last_ = std::exchange(next_, {}); }

 private:
  Texts last_, next_;
};

/// The gateway's account when it gave one, but always with our own system prompt.
void add_sent_messages(CapturedRequest& request, SnapshotCall& call, SentTexts& texts) {
  const Json system = chat_message("system", request.system_prompt);
  if (Json received = request.capture.gateway_receipt.take("messages"); !received.items().empty()) {
    if (received[0]["role"].str() == "system") received.mutable_items().front() = system;
    call.messages = std::move(received);
    return;
  }
  const gateway::ChatBody& body = *request.capture.body;
  if (!body.fields.has("messages")) {
    call.messages = Json::array({system, chat_message("user", body.fields["message"].str_or(request.user_message))});
    return;
  }
  // The text of the list with our system prompt in front, as it would be written from the whole value.
  std::string& text = call.messages_text = '[' + snapshot::canonical_json(system);
  for (const SharedJson& message : body.messages) text.append(",").append(texts.of(message));
  text += ']';
}

/// Copies what was sent: on the writer's thread, so the step that sent it does not wait for the copy.
SnapshotCall snapshot_of(CapturedRequest& request, SentTexts& texts) {
  Json& receipt = request.capture.gateway_receipt;
  SnapshotCall call{.system_prompt = request.system_prompt, .system_sections = std::move(request.system_sections)};
  add_sent_messages(request, call, texts);
  if (receipt["tools"].is_array()) {
    call.tool_schemas = receipt["tools"].items();
  } else if (const SharedJson& tools = request.capture.body->tools; tools && tools->is_array()) {
    call.tool_schemas_text = texts.of(tools);
  } else {
    call.tool_schemas = Json::array();
  }
  texts.done();
  request.metadata.set("verified_gateway_context", receipt["verified"].truthy())
      .set("model", receipt["model"].str_or(request.model))
      .set("provider", receipt["provider"].str_or(request.provider));
  call.metadata = std::move(request.metadata);
  receipt.erase("effective_system_prompt");
  receipt.erase("additions");
  if (!receipt.empty()) call.gateway_context_receipt = std::move(receipt);
  return call;
}

/// Stores requests on a thread of its own, which stays to wait for the next step's: a thread started for each
/// request would cost the step that sends it more than handing the request over. Those that arrive during one write
/// go together into the next, so the cost of rewriting a long manifest is shared among them.
class Writer {
 public:
  using Conversation = std::pair<std::string, std::string>;  ///< session id and run id

  Writer() {
    at_exit([this] {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !busy_; });
      // Once made, the store stays; another request that comes meanwhile is written by the store's rules.
      if (!store_) return;
      ContextSnapshotStore& store = *store_;
      lock.unlock();
      best_effort("settle the request capture", [&] { store.settle(); });
    });
  }

  void add(const Conversation& conversation, CapturedRequest request) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_[conversation].size() < max_waiting_requests; });
    waiting_[conversation].push_back(std::move(request));
    busy_ = true;
    if (!std::exchange(started_, true)) run_in_background("context-snapshot", [this] { serve(); });
    changed_.notify_all();
  }

  /// Until everything handed over so far is written.
  void flush() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
  }

 private:
  using Batches = std::map<Conversation, std::vector<CapturedRequest>>;

  Batches take_waiting() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !waiting_.empty(); });
    changed_.notify_all();
    return std::exchange(waiting_, {});
  }

  [[noreturn]] void serve() {
    while (true) {
      for (auto& [conversation, requests] : take_waiting())
        best_effort("store captured requests", [&] { store(conversation, requests); });
      const std::lock_guard lock(mutex_);
      busy_ = !waiting_.empty();
      changed_.notify_all();
    }
  }

  void store(const Conversation& conversation, std::vector<CapturedRequest>& requests) {
    try {
      std::vector<SnapshotCall> calls;
      for (CapturedRequest& request : requests) calls.push_back(snapshot_of(request, sent_texts_));
      if (!store_) store_.emplace();
      store_->append_calls(conversation.first, conversation.second, calls);
    } catch (const std::exception& error) {
      for (const CapturedRequest& request : requests) {
        if (request.on_failure) request.on_failure(first_chars(error.what(), error_chars));
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Batches waiting_;
  bool busy_ = false;     ///< requests are waiting or being written
  bool started_ = false;  ///< the writer's thread runs
  std::optional<ContextSnapshotStore> store_;
  SentTexts sent_texts_;  ///< the writer's thread's own
};

Writer& writer() {
  static Writer instance;
  return instance;
}

std::string stored_session_id(const std::string& session_id) { return or_default(session_id, "default"); }

}  // namespace

void record_request(const runtime::AgentState& state, CapturedRequest request) {
  if (!request.capture.body) return;
  request.metadata.set("budget", state.get("_budget_rows")).set("budget_window", state.get("_budget_window"));
  writer().add({stored_session_id(state.text("_session_id")), state.text("_run_id")}, std::move(request));
}

void flush_captured_requests() { writer().flush(); }

}  // namespace qorvane::context
