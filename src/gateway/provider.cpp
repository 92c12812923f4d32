#include "gateway/provider.hpp"

#include "base/lenient_json.hpp"
#include "gateway/answers.hpp"

namespace qorvane::gateway::routes {
namespace {

bool is_standard_member(const Json::Member& member) {
  return is_one_of(member.first, {"role", "content", "name", "tool_calls", "tool_call_id"});
}

/// Strict providers refuse keys that they do not know. A message without any is shared, not copied.
SharedJson standard_message(const SharedJson& message) {
  if (std::ranges::all_of(message->members(), is_standard_member)) return message;
  Json::Object kept;
  std::ranges::copy_if(message->members(), std::back_inserter(kept), is_standard_member);
  return share(Json::from_members(std::move(kept)));
}

SharedJson text_message(std::string_view role, const Json& content) {
  return share(Json::object({{"role", role}, {"content", content}}));
}

/// The same message while the prompt stays the same, so that the body's writer finds the thread it wrote the last
/// time (it knows a message by its address) and writes only what was added.
SharedJson system_message(const Json& prompt) {
  thread_local SharedJson last;
  if (!last || (*last)["content"] != prompt) last = text_message("system", prompt);
  return last;
}

std::vector<SharedJson> provider_messages(const ChatBody& payload) {
  const Json& fields = payload.fields;
  std::vector<SharedJson> thread;
  for (const SharedJson& message : payload.messages) {
    if (message->is_object()) thread.push_back(standard_message(message));
  }
  if (payload.messages.empty()) {
    for (const Json& message : fields["history"].items()) {
      if (is_one_of(message["role"].str(), {"user", "assistant"})) thread.push_back(standard_message(share(message)));
    }
    if (fields["message"].truthy()) thread.push_back(text_message("user", fields["message"]));
  }
  const bool has_system = !thread.empty() && (*thread.front())["role"].str() == "system";
  if (fields["systemPrompt"].truthy() && !has_system)
    thread.insert(thread.begin(), system_message(fields["systemPrompt"]));
  return thread;
}

/// The provider's word for a gear; "" when it has none.
std::string effort_for(const std::string& gear) {
  if (gear == "none") return "minimal";
  if (gear == "max") return "high";
  return is_one_of(gear, {"low", "medium", "high"}) ? gear : "";
}

int64_t window_of(const Json& model) {
  for (const char* key : {"context_length", "context_window", "max_model_len", "max_context_length"}) {
    if (const int64_t window = model[key].as_int(); window > 0) return window;
  }
  return 0;
}

}  // namespace

ProviderRequest build_request(const DirectRoute& route, const ChatBody& payload) {
  const Json& asked = payload.fields;
  Json fields = Json::object({{"model", route.model}, {"messages", nullptr}, {"stream", true}});
  if (asked["maxTokens"].truthy()) fields.set(route.spec().max_tokens_param, asked["maxTokens"]);
  const std::string effort = effort_for(to_lower(trim(asked["reasoningEffort"].str())));
  if (!effort.empty() && !route.reasoning_unsupported) fields.set("reasoning_effort", effort);
  if (payload.tools) fields.set("tools", nullptr).set("tool_choice", asked["tool_choice"].str_or("auto"));
  if (route.spec().stream_usage) fields.set("stream_options", Json::object({{"include_usage", true}}));
  return {.url = route.base_url + "/chat/completions",
          .body = {.fields = std::move(fields), .messages = provider_messages(payload), .tools = payload.tools},
          .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + api_key(route)}}};
}

Json usage_billing(const Json& usage) {
  return Json::object({{"promptTokens", usage["prompt_tokens"].as_int()},
                       {"completionTokens", usage["completion_tokens"].as_int()},
                       {"cachedPromptTokens", usage["prompt_tokens_details"]["cached_tokens"].as_int()},
                       {"costCents", 0},
                       {"billingDomain", "direct"},
                       {"official", false}});
}

std::string error_message(const Json& body) {
  const Json& error = body["error"];
  if (error.is_object()) return or_default(first_text(error, {"message", "code"}), error.text());
  return error.is_null() ? first_text(body, {"message", "detail"}) : error.text();
}

ModelWindows fetch_catalog(std::string_view base_url, const std::string& key, Seconds timeout,
                           const std::optional<Event>& cancel) {
  const net::HttpResponse response = net::fetch({.url = normalize_url(base_url) + "/models",
                                                 .headers = {{"Authorization", "Bearer " + key}},
                                                 .user_agent = "",
                                                 .timeout = timeout,
                                                 .cancel = cancel,
                                                 .client = net::HttpClient::lean});
  if (response.status != 200) {
    const auto body = Json::try_parse(response.body);
    const std::string reason = body ? error_message(*body) : body_excerpt(response);
    throw Error(fmt::format("HTTP {}: {}", response.status, or_default(reason, "request refused")));
  }
  const Json body = Json::parse(response.body);
  ModelWindows models;
  for (const Json& model : body["data"].items()) {
    if (model["id"].truthy()) models.emplace_back(model["id"].text(), window_of(model));
  }
  return models;
}

}  // namespace qorvane::gateway::routes
