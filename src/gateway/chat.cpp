#include "gateway/chat.hpp"

#include <variant>

#include "base/thread.hpp"
#include "foundation/runtime_config.hpp"
#include "gateway/chat_body.hpp"
#include "gateway/profiles.hpp"
#include "gateway/provider.hpp"
#include "gateway/refusals.hpp"
#include "gateway/reply_reader.hpp"
#include "gateway/seams.hpp"
#include "gateway/tokens.hpp"
#include "gateway/training.hpp"
#include "gateway/usage.hpp"
#include "safety/credential_content.hpp"
#include "safety/redactor.hpp"
#include "safety/secret_guard.hpp"
#include "safety/store_guard.hpp"
#include "tui/console.hpp"
#include "tui/symbols.hpp"

namespace qorvane::gateway {
namespace {

/// A reasoning model may think this long before its first byte.
constexpr Seconds default_timeout = 420s;
constexpr Seconds short_connect_timeout = 10s;
constexpr int max_attempts = 4;
constexpr Seconds backoff_base = 2s;
constexpr Seconds backoff_cap = 30s;
constexpr size_t max_refusal_bytes = 1 << 20;

bool names_a_model(const std::string& model) { return !model.empty() && model != "auto"; }

/// Why an attempt is worth repeating.
struct Retry {
  std::string reason;  ///< "": at once and without a word
  std::optional<double> asked_seconds;
};

/// One call, from its prepared body to its result.
class ChatCall {
 public:
  /// `sink` is null unless the exchange is captured.
  ChatCall(const ChatRequest& request, std::optional<routes::DirectRoute> route, TrainingSink* sink)
      : request_(request),
        route_(std::move(route)),
        sink_(sink),
        profile_(get_backend_profile()),
        chat_(prepare_chat(request)),
        reader_({.on_chunk = request.on_chunk,
                 .interrupt = request.interrupt_event,
                 .name_map = std::move(chat_.name_map),
                 .max_tokens = chat_.body.fields["maxTokens"].as_int(),
                 .billing_domain = std::string(to_string(profile_.kind)),
                 .official = profile_.sends_qorvane_credentials(),
                 .direct_window = route_ ? std::optional(route_->context_window) : std::nullopt}) {}

  ChatResult run() {
    ChatResult result = exchange();
    if (request_.capture_context)
      result.context_capture = {std::make_shared<const ChatBody>(chat_.body), reader_.gateway_receipt()};
    return result;
  }

 private:
  ChatResult exchange() {
    try {
      address();
      for (int n = 0;; ++n) {
        auto outcome = attempt(n + 1 < max_attempts);
        if (auto* stream = std::get_if<net::HttpStream>(&outcome)) return read_reply(*stream);
        if (auto* refusal = std::get_if<ChatResult>(&outcome)) return std::move(*refusal);
        pause_before(std::get<Retry>(outcome), n);
      }
    } catch (const Interrupted&) {
      return ChatResult::interruption(reader_.text());
    } catch (const TimeoutError&) {
      return reader_.salvage(Truncation::stream_timeout, "Request timed out. Please try again.");
    } catch (const net::ConnectionError& error) {
      // Once the reply has begun, a lost connection cut it: the backend was reached.
      if (reading_)
        return reader_.salvage(Truncation::stream_dropped, fmt::format("the reply broke off: {}", error.what()));
      return reader_.salvage(Truncation::stream_dropped, unreachable_message());
    } catch (const std::exception& error) {
      return reader_.salvage(Truncation::stream_dropped, fmt::format("Error: {}", error.what()));
    }
  }

  /// Makes the HTTP request: for the provider on a direct route, else for the gateway.
  void address() {
    if (route_) {
      routes::ProviderRequest direct = routes::build_request(*route_, chat_.body);
      http_ = {.url = std::move(direct.url),
               .headers = std::move(direct.headers),
               .user_agent = "",
               .client = net::HttpClient::lean};
      sent_ = std::move(direct.body);
      chat_.selected_model = route_->model;
    } else {
      http_ = gateway_request(profile_, request_.session, "/api/chat/stream");
      sent_ = chat_.body;
    }
    const auto& timeout = request_.request_timeout_override;
    http_.method = "POST";
    http_.body = sent_.serialize();
    http_.timeout = timeout.value_or(default_timeout);
    if (timeout) http_.connect_timeout = std::min(*timeout, short_connect_timeout);
    http_.cancel = request_.interrupt_event;
    if (sink_) sink_->payload = sent_.to_json();
  }

  std::variant<net::HttpStream, ChatResult, Retry> attempt(bool may_retry) {
    net::HttpResponse response;
    try {
      net::HttpStream stream(http_);
      if (stream.head().status == 200) return stream;
      response = {stream.head()};
      // The status stands even when the body breaks off. A redirect's body is of no use.
      if (response.status >= 400)
        best_effort("read a refusal's body", [&] { response.body = stream.read_all(max_refusal_bytes); });
    } catch (const TimeoutError&) {
      if (may_retry) return Retry{"timed out"};
      return ChatResult::failure("Request timed out after retries. Please try again.");
    } catch (const net::ConnectionError&) {
      // Few run the stand-in gateway of a build without a hosted service: waiting for it only delays the hint.
      if (may_retry && (route_ || !profile_.is_stand_in())) return Retry{"unreachable"};
      return ChatResult::failure(unreachable_message());
    }
    if (drop_refused_reasoning(response) && may_retry) return Retry{};
    if (may_retry && is_transient(response)) {
      return Retry{response.status == 429 ? "is rate-limiting (429)" : fmt::format("returned {}", response.status),
                   parse_double(response.header("retry-after"))};
    }
    return refusal_result(response, route_);
  }

  /// When a provider refused `reasoning_effort`, takes it out of this request and all later ones. Servers that
  /// check a body against a schema say 422 where others say 400, and some speak of thinking for a model without it.
  bool drop_refused_reasoning(const net::HttpResponse& response) {
    const bool refused = response.status == 400 || response.status == 422;
    const std::string reason = to_lower(response.body);
    if (!route_ || !refused || !(contains(reason, "reasoning") || contains(reason, "thinking"))) return false;
    if (!sent_.fields.erase("reasoning_effort")) return false;
    http_.body = sent_.serialize();
    routes::mark_reasoning_unsupported(route_->name, route_->model);
    return true;
  }

  void pause_before(const Retry& retry, int n) const {
    if (retry.reason.empty()) return;
    const Seconds wanted = retry.asked_seconds ? Seconds(*retry.asked_seconds) : backoff_base * (1 << n);
    const Seconds wait = std::clamp(wanted, Seconds::zero(), backoff_cap);
    if (is_foreground_turn()) {
      tui::console().print_format("[dim yellow]{} Backend {} — retrying in {:.0f}s (attempt {}/{}). Esc to stop.[/]",
                                  tui::symbols::WARN, retry.reason, wait.count(), n + 2, max_attempts);
    }
    if (request_.interrupt_event.value_or(Event()).wait_for(wait)) throw Interrupted{};
  }

  ChatResult read_reply(net::HttpStream& stream) {
    reading_ = true;
    if (sent_.fields.has("reasoning_effort"))
      reader_.report(ChunkField::gear, chat_.body.fields["reasoningEffort"].str());
    while (const auto bytes = stream.read()) {
      if (!reader_.feed(*bytes)) break;
    }
    ChatResult result = reader_.finish();
    if (result.error) return result;

    if (!names_a_model(result.served_model)) result.served_model = chat_.selected_model;
    record_usage(result);
    // Under automatic routing the user keeps seeing "auto", whichever model served the step.
    const std::string& effective = names_a_model(chat_.selected_model) ? result.served_model : chat_.selected_model;
    if (!effective.empty() && seams().foreground_model_served && is_foreground_turn()) {
      best_effort("note the model that served", [&] { seams().foreground_model_served(effective); });
    }
    if (sink_) {
      sink_->model = effective;
      sink_->billing = result.billing;
    }
    return result;
  }

  void record_usage(const ChatResult& result) const {
    usage::Call call{.model = result.served_model,
                     .backend_kind = std::string(to_string(profile_.kind)),
                     .truncated = result.truncated()};
    if (const Json& billing = result.billing; !billing.empty()) {
      call.prompt_tokens = billing["promptTokens"].as_int();
      call.cached_prompt_tokens = billing["cachedPromptTokens"].as_int();
      call.completion_tokens = billing["completionTokens"].as_int();
      call.cost_cents = billing["costCents"].as_int();
      call.official = billing["official"].as_bool();
    } else if (!reader_.text().empty() || !result.tool_calls.empty()) {
      // A step that only calls tools costs its whole prompt all the same.
      std::string answer = reader_.text();
      for (const ToolCall& each : result.tool_calls) answer += each.name + each.arguments.dump();
      // A direct route's body is counted in its gateway form, without writing that form again.
      call.prompt_tokens = route_ ? estimate_tokens(chat_.body.serialized_chars()) : estimate_tokens(http_.body);
      call.completion_tokens = estimate_tokens(answer);
      call.estimated = true;
    } else {
      return;
    }
    usage::record(call);
  }

  bool is_foreground_turn() const {
    if (request_.task_kind != main_loop_task) return false;
    return seams().on_foreground_thread ? seams().on_foreground_thread() : is_main_thread();
  }

  std::string unreachable_message() const {
    const std::string_view url = route_ ? route_->base_url : profile_.base_url;
    // Most who meet the stand-in have not yet named a model of their own.
    if (!route_ && profile_.is_stand_in()) {
      return fmt::format("Cannot connect to backend ({}). To use your own provider or a local model server: /model add",
                         url);
    }
    return fmt::format("Cannot connect to backend ({}). Check your network.", url);
  }

  const ChatRequest& request_;
  const std::optional<routes::DirectRoute> route_;
  TrainingSink* const sink_;
  const BackendProfile profile_;
  PreparedChat chat_;
  ReplyReader reader_;
  ChatBody sent_;
  net::HttpRequest http_;
  bool reading_ = false;
};

/// A side call carries the conversation to another model than the main request does. It is scrubbed as the main
/// request is, and of credentials whatever the settings say, before the gate sees it.
ChatRequest scrubbed_side_call(ChatRequest request) {
  const std::span<const safety::FindingType> types =
      foundation::config_flag("redact_enforce") ? std::span<const safety::FindingType>() : safety::secret_types;
  const bool capture = foundation::config_flag("redact_capture");
  request.message = safety::scrub_text(request.message, {.enforce = true, .capture = capture, .types = types}).text;
  Json messages = Json::array();
  for (const SharedJson& message : request.messages) messages.push_back(*message);
  safety::scrub_messages(messages, true, capture, types);
  request.messages.clear();
  for (Json& message : messages.mutable_items()) request.messages.push_back(share(std::move(message)));
  safety::scrub_messages(request.history, true, capture, types);
  return request;
}

/// Whether some text of the request holds what the mask masks.
bool holds_credentials(const ChatRequest& request, const safety::CredentialMask& credentials) {
  return credentials.holds(std::string_view(request.message)) ||
         credentials.holds(std::string_view(request.system_prompt)) || credentials.holds(request.history) ||
         std::ranges::any_of(request.messages, [&](const SharedJson& message) { return credentials.holds(*message); });
}

/// The request with credential material masked, or none when it holds none to mask. Whoever built it (a review, a
/// summary, the memory's extraction, an extension's own call), no request leaves with a secret that the agent's own
/// steps would not carry. Those steps come masked already, each message judged once as the thread grows.
std::optional<ChatRequest> without_credentials(const ChatRequest& request) {
  if (request.credentials_masked) return std::nullopt;
  const safety::CredentialMask credentials;
  if (!holds_credentials(request, credentials)) return std::nullopt;
  ChatRequest masked = request;
  masked.message = credentials.mask(std::string_view(masked.message));
  masked.system_prompt = credentials.mask(std::string_view(masked.system_prompt));
  credentials.mask(masked.history);
  for (SharedJson& message : masked.messages) {
    if (!credentials.holds(*message)) continue;
    Json copy = *message;
    credentials.mask(copy);
    message = share(std::move(copy));
  }
  return masked;
}

ChatResult call(const ChatRequest& original, TrainingSink* sink) {
  try {
    const std::optional<ChatRequest> masked = without_credentials(original);
    const ChatRequest& unmasked = masked ? *masked : original;
    const bool is_side_call = !unmasked.task_kind.empty() && unmasked.task_kind != main_loop_task;
    const std::optional<ChatRequest> side = is_side_call ? std::optional(scrubbed_side_call(unmasked)) : std::nullopt;
    const ChatRequest& request = side ? *side : unmasked;
    if (request.messages.empty()) safety::require_safe_input(request.message);
    routes::Resolution resolution = routes::resolve();
    // Falling back would hand the conversation to a gateway that the user did not choose.
    if (!resolution.note.empty()) {
      return ChatResult::failure(
          fmt::format("Request refused: {}. Use /model route qorvane to go through the backend.", resolution.note),
          "model_route");
    }
    return ChatCall(request, std::move(resolution.route), sink).run();
  } catch (const safety::SecretInputError& refusal) {
    return ChatResult::failure(refusal.what(), "sensitive_input");
  } catch (const std::exception& error) {
    return ChatResult::failure(fmt::format("Error: {}", error.what()));
  }
}

}  // namespace

ChatResult call_backend_stream(const ChatRequest& request) {
  // Where the request goes and with which credential is read from stores that the model must not have changed.
  safety::store_guard::look();
  if (!seams().capture_exchange || !local_training_enabled()) return call(request, nullptr);
  TrainingSink sink;
  ChatResult result = call(request, &sink);
  best_effort("capture the exchange", [&] { seams().capture_exchange(sink, result, request.current_path); });
  return result;
}

}  // namespace qorvane::gateway
