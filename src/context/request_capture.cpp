#include "context/request_capture.hpp"

#include <deque>

#include "base/exit.hpp"
#include "base/locked.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "context/snapshot/store.hpp"
#include "runtime/state.hpp"

namespace qorvane::context {
namespace {

/// A turn that outruns the disk waits here, rather than pile up copies of its thread.
constexpr size_t max_pending_writes = 8;
constexpr size_t error_chars = 300;

/// Runs writes in the background, each after the one before.
class WriteQueue {
 public:
  WriteQueue() {
    at_exit([this] { flush(); });
  }

  void add(std::function<void()> write) {
    const auto pending = pending_.lock();
    if (pending->size() == max_pending_writes) {
      pending->front().wait();
      pending->pop_front();
    }
    const std::optional<Event> before = pending->empty() ? std::nullopt : std::optional(pending->back());
    pending->push_back(run_in_background("context-snapshot", [before, write = std::move(write)] {
      if (before) before->wait();
      write();
    }));
  }

  void flush() {
    for (const Event& done : pending_.get()) done.wait();
  }

 private:
  Locked<std::deque<Event>> pending_;
};

WriteQueue& write_queue() {
  static WriteQueue queue;
  return queue;
}

Json chat_message(std::string_view role, std::string_view content) {
  return Json::object({{"role", role}, {"content", content}});
}

/// The gateway's account when it gave one, but always with our own system prompt.
Json sent_messages(CapturedRequest& request) {
  const Json system = chat_message("system", request.system_prompt);
  Json& payload = request.capture.client_payload;
  if (Json received = request.capture.gateway_receipt.take("messages"); !received.items().empty()) {
    if (received[0]["role"].str() == "system") received.mutable_items().front() = system;
    return received;
  }
  Json messages = payload.take("messages");
  if (!messages.is_array())
    return Json::array({system, chat_message("user", payload["message"].str_or(request.user_message))});
  messages.mutable_items().insert(messages.mutable_items().begin(), system);
  return messages;
}

SnapshotCall snapshot_of(CapturedRequest& request) {
  Json& receipt = request.capture.gateway_receipt;
  SnapshotCall call{.system_prompt = request.system_prompt,
                    .messages = sent_messages(request),
                    .system_sections = std::move(request.system_sections)};
  call.tool_schemas = (receipt["tools"].is_array() ? receipt : request.capture.client_payload)["tools"].items();
  request.metadata.set("verified_gateway_context", receipt["verified"].truthy())
      .set("model", receipt["model"].str_or(request.model))
      .set("provider", receipt["provider"].str_or(request.provider));
  call.metadata = std::move(request.metadata);
  receipt.erase("effective_system_prompt");
  receipt.erase("additions");
  if (!receipt.empty()) call.gateway_context_receipt = std::move(receipt);
  return call;
}

std::string stored_session_id(const std::string& session_id) { return or_default(session_id, "default"); }

}  // namespace

void record_request(const runtime::AgentState& state, CapturedRequest request) {
  if (request.capture.client_payload.empty()) return;
  request.metadata.set("budget", state.get("_budget_rows")).set("budget_window", state.get("_budget_window"));
  write_queue().add([session_id = stored_session_id(state.text("_session_id")), run_id = state.text("_run_id"),
                     request = std::make_shared<CapturedRequest>(std::move(request))] {
    try {
      static ContextSnapshotStore store;
      store.append_call(session_id, run_id, snapshot_of(*request));
    } catch (const std::exception& error) {
      if (request->on_failure) request->on_failure(first_chars(error.what(), error_chars));
    }
  });
}

void flush_captured_requests() { write_queue().flush(); }

std::string captured_system_prompt(const std::string& session_id) {
  flush_captured_requests();
  std::string prompt;
  best_effort([&] {
    const ContextSnapshotStore store;
    const SnapshotConversation newest = store.load_conversation(stored_session_id(session_id));
    for (size_t index = 1; index <= newest.calls.size() && is_blank(prompt); ++index)
      prompt = store.load_call(newest, index).system_prompt.str();
  });
  return is_blank(prompt) ? "" : prompt;
}

}  // namespace qorvane::context
