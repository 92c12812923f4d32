#include "gateway/chat_body.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "foundation/runtime_config.hpp"
#include "foundation/settings.hpp"
#include "gateway/auto_routing.hpp"
#include "gateway/device.hpp"
#include "gateway/seams.hpp"
#include "safety/credential_content.hpp"

namespace qorvane::gateway {
namespace {

constexpr JsonStyle compact{.compact = true};

/// A managed prompt of this version carries its own tool guidance.
constexpr std::string_view managed_prompt_marker = "qorvane-managed-prompt:v3";

std::string reasoning_gear(const std::string& pinned) {
  const bool known = is_one_of(to_lower(trim(pinned)), {"none", "low", "medium", "high", "max", "auto"});
  return known ? pinned : or_default(foundation::config_text("reasoning_effort"), "low");
}

Json common_fields(const ChatRequest& request) {
  Json fields = Json::object({
      {"message", request.message},
      {"history", request.history.items()},
      {"currentPath", request.current_path},
      {"systemPrompt", request.system_prompt},
      {"lang", request.lang},
      {"maxTokens", request.max_tokens_override.value_or(foundation::config_int("max_tokens"))},
      {"reasoningEffort", reasoning_gear(request.effort_override)},
      {"source", "cli"},
      {"deviceName", device_name()},
      {"injectToolGuide", request.tools_enabled && !contains(request.system_prompt, managed_prompt_marker)},
      {"injectModelPins", request.tools_enabled},
  });
  if (request.prompt_budget.truthy()) fields.set("promptBudget", request.prompt_budget);
  if (!request.task_kind.empty()) fields.set("taskKind", first_chars(request.task_kind, 40));
  if (!request.trajectory_id.empty()) fields.set("trajectoryId", first_chars(request.trajectory_id, 64));
  if (!request.messages.empty()) fields.set("messages", nullptr);
  return fields;
}

void add_model_choice(const ChatRequest& request, PreparedChat& chat) {
  Json& fields = chat.body.fields;
  const bool overridden = !request.model_override.empty();
  chat.selected_model = overridden ? request.model_override : foundation::get_selected_model();
  if (!chat.selected_model.empty()) fields.set("model", request.model_override == "auto" ? "" : chat.selected_model);
  if (is_one_of(to_lower(trim(fields["model"].str())), {"", "auto"})) {
    if (Json routing = auto_routing::request_field(); !routing.empty()) fields.set("routing", std::move(routing));
  }
  // The terminal's provider belongs to the terminal's model.
  const std::string provider =
      or_default(request.provider_override, overridden ? "" : foundation::get_selected_provider());
  if (!provider.empty()) fields.set("provider", provider);
}

/// Whether some key or string inside `value` holds what the mask masks.
bool holds_anywhere(const Json& value, const safety::CredentialMask& credentials) {
  if (value.is_array())
    return std::ranges::any_of(value.items(), [&](const Json& item) { return holds_anywhere(item, credentials); });
  if (!value.is_object()) return credentials.holds(value);
  return std::ranges::any_of(value.members(), [&](const Json::Member& member) {
    return credentials.holds(std::string_view(member.first)) || holds_anywhere(member.second, credentials);
  });
}

/// Masks the keys as well as the strings: a schema's parameter names are its author's text too.
void mask_anywhere(Json& value, const safety::CredentialMask& credentials) {
  if (value.is_array()) {
    for (Json& item : value.mutable_items()) mask_anywhere(item, credentials);
  } else if (value.is_object()) {
    for (auto& [key, item] : value.mutable_members()) {
      if (credentials.holds(std::string_view(key))) key = credentials.mask(std::string_view(key));
      mask_anywhere(item, credentials);
    }
  } else {
    credentials.mask(value);
  }
}

/// A tool's description and schema are its extension's or its server's text, which a process of the model's may have
/// written: they leave masked of credentials as the messages do. The name stays, as the model calls the tool by it.
/// The offer is the same from step to step, so the judgement is kept for it and for the secrets it was made with; one
/// made ahead of the request under the same secrets stands.
SharedJson without_credentials(const SharedJson& schemas, std::optional<uint64_t> judged_free_under) {
  thread_local struct {
    SharedJson offered;
    uint64_t secrets = 0;
    SharedJson sent;
  } last;
  const safety::CredentialMask credentials;
  if (last.offered == schemas && last.secrets == credentials.generation()) return last.sent;
  SharedJson sent = schemas;
  if (judged_free_under != credentials.generation() && holds_anywhere(*schemas, credentials)) {
    Json masked = Json::array();
    for (const Json& tool : schemas->items()) {
      Json copy = tool;
      mask_anywhere(copy, credentials);
      if (Json* function = copy.find("function")) function->set("name", tool["function"]["name"]);
      masked.push_back(std::move(copy));
    }
    sent = share(std::move(masked));
  }
  last = {.offered = schemas, .secrets = credentials.generation(), .sent = sent};
  return sent;
}

void add_tools(const ChatRequest& request, PreparedChat& chat) {
  if (!request.tools_enabled || !seams().offer_tools) return;
  ToolOffer offer;
  best_effort("offer the tools", [&] {
    offer = seams().offer_tools(foundation::config_flag("use_unified_catalog"), request.allowed_tool_names);
  });
  chat.name_map = std::move(offer.name_map);
  if (!offer.schemas || offer.schemas->empty()) return;
  chat.body.tools = without_credentials(offer.schemas, offer.free_of_credentials_under);
  chat.body.fields.set("tools", nullptr).set("tool_choice", "auto");
}

/// From step to step a thread goes out as before with messages added at its end, and only its last message, which
/// carries the live state, differs: the text of the messages that the last body shared with this one is copied. The
/// messages are values that nobody changes, held here so that no other value can take their addresses.
class SentMessages {
 public:
  /// Whether the thread begins as the last one written here did.
  bool starts(const std::vector<SharedJson>& items) const {
    return !items.empty() && !items_.empty() && items.front() == items_.front();
  }

  void append(std::string& out, const std::vector<SharedJson>& items) {
    size_t same = 0;
    while (same < items.size() && same < items_.size() && items[same] == items_[same]) ++same;
    items_.resize(same);
    ends_.resize(same);
    text_.resize(same == 0 ? 0 : ends_.back());
    for (size_t at = same; at < items.size(); ++at) {
      if (at > 0) text_ += ',';
      text_ += items[at]->compact();
      items_.push_back(items[at]);
      ends_.push_back(text_.size());
    }
    out += '[';
    out += text_;
    out += ']';
  }

 private:
  std::vector<SharedJson> items_;
  std::vector<size_t> ends_;  ///< where the text of each message ends
  std::string text_;
};

/// Two threads written in turn each keep their own text.
void append_array(std::string& out, const std::vector<SharedJson>& items) {
  thread_local std::array<SentMessages, 2> sent;
  thread_local size_t newest = 0;
  size_t chosen = 0;
  while (chosen < sent.size() && !sent[chosen].starts(items)) ++chosen;
  if (chosen == sent.size()) chosen = 1 - newest;
  newest = chosen;
  sent[chosen].append(out, items);
}

/// The length of a thread as `append_array` writes it, in code points. Like the text, the length of each message
/// is kept while the thread goes on as before; the message is held so that no other value can take its address.
size_t thread_chars(const std::vector<SharedJson>& items) {
  thread_local std::vector<std::pair<SharedJson, size_t>> counted;
  size_t same = 0;
  while (same < items.size() && same < counted.size() && items[same] == counted[same].first) ++same;
  counted.resize(same);
  for (size_t at = same; at < items.size(); ++at) counted.emplace_back(items[at], items[at]->dump_chars(compact));
  size_t chars = 2 + (items.empty() ? 0 : items.size() - 1);
  for (const auto& [item, length] : counted) chars += length;
  return chars;
}

/// The tools are offered alike from step to step, as one shared value that nobody changes: the text of
/// the last one is kept, and with it the value, whose address no other value can take while it is held.
const std::string& tools_text(const SharedJson& tools) {
  thread_local std::pair<SharedJson, std::string> last;
  if (last.first != tools) last = {tools, tools->compact()};
  return last.second;
}

/// The system prompt stays the same from step to step: the text it was written as is kept with it.
const std::string& system_prompt_text(const Json& prompt) {
  thread_local std::pair<std::string, std::string> last;
  if (last.second.empty() || last.first != prompt.str()) last = {prompt.str(), prompt.compact()};
  return last.second;
}

}  // namespace

std::function<std::optional<uint64_t>(const Json&)> credential_judge() {
  auto credentials = std::make_shared<const safety::CredentialMask>();
  return [credentials](const Json& schemas) -> std::optional<uint64_t> {
    if (holds_anywhere(schemas, *credentials)) return std::nullopt;
    return credentials->generation();
  };
}

std::optional<uint64_t> free_of_credentials_under(const Json& schemas) { return credential_judge()(schemas); }

std::string ChatBody::serialize() const {
  std::string out = "{";
  for (const char* separator = ""; const auto& [key, value] : fields.members()) {
    out += std::exchange(separator, ",") + Json(key).compact() + ":";
    if (key == "messages") {
      append_array(out, messages);
    } else if (key == "tools" && tools) {
      out += tools_text(tools);
    } else {
      out += key == "systemPrompt" && value.is_string() ? system_prompt_text(value) : value.compact();
    }
  }
  out += '}';
  return out;
}

size_t ChatBody::serialized_chars() const {
  const size_t count = fields.members().size();
  size_t chars = 2 + (count == 0 ? 0 : count - 1);
  for (const auto& [key, value] : fields.members()) {
    chars += Json(key).dump_chars(compact) + 1;
    if (key == "messages") {
      chars += thread_chars(messages);
    } else if (key == "tools" && tools) {
      chars += char_count(tools_text(tools));
    } else {
      chars += value.dump_chars(compact);
    }
  }
  return chars;
}

Json ChatBody::to_json() const {
  Json body = fields;
  if (Json* thread = body.find("messages")) {
    *thread = Json::array();
    for (const SharedJson& message : messages) thread->push_back(*message);
  }
  if (tools) body.set("tools", *tools);
  return body;
}

Json ContextCapture::client_payload() const { return body ? body->to_json() : Json(); }

PreparedChat prepare_chat(const ChatRequest& request) {
  PreparedChat chat{.body = {.fields = common_fields(request), .messages = request.messages}};
  add_model_choice(request, chat);
  add_tools(request, chat);
  if (request.capture_context) chat.body.fields.set("contextReceipt", true);
  return chat;
}

}  // namespace qorvane::gateway
