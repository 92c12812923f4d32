#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/event.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

/// The one way to ask a model for a completion, through the gateway or a direct route.
namespace qorvane::gateway {

/// A large value that requests share instead of copying.
using SharedJson = std::shared_ptr<const Json>;
inline SharedJson share(Json value) { return std::make_shared<const Json>(std::move(value)); }

/// The `task_kind` of an agent's own step. Every other kind is an auxiliary call.
inline constexpr std::string_view main_loop_task = "main_loop";

enum class ChunkField {
  gear,      ///< the reasoning gear in effect
  command,   ///< the tool being called, "name" or "name (+2 more)"; reported when it changes
  reply,     ///< a piece of the answer
  thinking,  ///< a piece of the reasoning
};
/// Runs on the calling thread. What it throws is ignored.
using ChunkCallback = std::function<void(ChunkField field, std::string_view text)>;

/// Cheap to copy, however long the thread is.
struct ChatRequest {
  Json session;  ///< the sign-in record, or null
  std::string message;
  std::string system_prompt;
  std::string current_path;
  Json history;  ///< earlier messages, for a request without `messages`
  std::string lang = "EN";
  ChunkCallback on_chunk;
  std::optional<Event> interrupt_event;
  /// The native thread. Without one, `message` must pass the secret gate.
  std::vector<SharedJson> messages;
  bool tools_enabled = true;
  std::optional<std::set<std::string>> allowed_tool_names;  ///< none: every registered tool
  std::string model_override;                               ///< "auto" asks for automatic routing
  std::string provider_override;
  std::string effort_override;
  std::string task_kind;
  std::string trajectory_id;
  bool capture_context = false;  ///< fills `ChatResult::context_capture`
  std::optional<int64_t> max_tokens_override;
  Json prompt_budget;
  std::optional<Seconds> request_timeout_override;
  /// Set by the agent's step, whose every text was masked of credentials as it was built; any other request is
  /// masked as it is sent.
  bool credentials_masked = false;
};

/// A call that the model asked for. It has no id: the engine assigns those.
struct ToolCall {
  std::string name;                 ///< as the registry knows it
  Json arguments = Json::object();  ///< always an object
  Json extra_content;               ///< the provider's own data, to be sent back with the call; or null

  bool operator==(const ToolCall&) const = default;
};

/// How a reply was cut off.
enum class Truncation { none, stream_dropped, stream_timeout, tool_args_malformed, tool_args, reasoning, output };
/// The enumerator's name; "" for `none`.
std::string_view to_string(Truncation kind);

struct ChatBody;

/// What was sent, and what the gateway reported of the context that it added.
struct ContextCapture {
  /// Shares the large members of what was sent: the copy that `client_payload` makes is for whoever stores it.
  std::shared_ptr<const ChatBody> body;
  Json gateway_receipt;  ///< null when none arrived

  /// The whole body as one value; null without one.
  Json client_payload() const;
};

struct ChatResult {
  /// The answer; the message of an error or refusal; after an interrupt, the text so far or "(interrupted)".
  std::string reply;
  std::vector<ToolCall> tool_calls;
  std::string finish_reason;
  bool done = false;  ///< nothing to continue from: an error, a refusal or an interrupt
  bool error = false;
  std::string error_code;  ///< "sensitive_input", "model_route", a billing code or the gateway's own
  bool error_retryable = false;
  std::optional<double> error_charged_credits;
  bool interrupted = false;
  Truncation truncation_kind = Truncation::none;
  std::string truncation_detail;
  Strings dropped_calls;  ///< names of the calls whose arguments were damaged
  std::string reasoning;
  std::string served_model;
  Json reasoning_details = Json::array();
  /// As the gateway sent it: promptTokens, cachedPromptTokens, completionTokens, totalTokens, costCents,
  /// requestId; with billingDomain and official added.
  Json billing = Json::object();
  /// As the gateway sent it: granted, reasoningInBudget, contextWindow, providerMax, ceiling, injectableTokens.
  Json budget = Json::object();
  Strings diag_events;
  std::optional<ContextCapture> context_capture;

  bool truncated() const { return truncation_kind != Truncation::none; }

  static ChatResult failure(std::string message, std::string code = {}) {
    return {.reply = std::move(message), .done = true, .error = true, .error_code = std::move(code)};
  }
  static ChatResult interruption(std::string text_so_far = {}) {
    return {.reply = text_so_far.empty() ? "(interrupted)" : std::move(text_so_far), .done = true, .interrupted = true};
  }
};

/// Sends the request, retries what is transient and reads the reply to its end. Network and server
/// failures are results, never exceptions. An interrupt ends it at once. Safe on any thread.
ChatResult call_backend_stream(const ChatRequest& request);

/// `call_backend_stream`, or a test's stand-in for it.
using ChatFunction = std::function<ChatResult(const ChatRequest&)>;

}  // namespace qorvane::gateway
