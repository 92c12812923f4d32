/*
 * Folds the bytes of one streamed reply into a ChatResult. Each feed() passes bytes to the event
 * parser and drains the events that are ready; text, reasoning and records gather in `received_`,
 * and tool call fragments in `slots_`. The usual chunk goes through a scanner, and whatever that
 * declines through a full JSON parse. The caller ends with finish() when the stream closed or
 * feed() returned false, or with salvage() when it broke, and both build the result from that
 * shared state. A body without events is tried as one whole JSON answer before it is reported as
 * no reply.
 */
#include "gateway/reply_reader.hpp"

#include "base/lenient_json.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "gateway/provider.hpp"

namespace qorvane::gateway {
namespace {

/// The share of the output ceiling from which a reply without a clean stop counts as having hit it.
constexpr double ceiling_share = 0.95;
/// The most of a body without events that is kept, to be read as a whole answer.
constexpr size_t max_unframed_bytes = 4 << 20;
/// The most text, reasoning and arguments that one reply may hold: no model writes more, and a server that sends
/// more would take the memory.
constexpr size_t max_reply_bytes = 16 << 20;

/// What a body of stream framing alone held: nothing but comments (keep-alives), or not even those. None when it
/// held anything else.
std::optional<bool> framing_only(std::string_view body) {
  bool comments = false;
  for (const std::string_view line : line_views(body)) {
    const std::string_view text = trim_view(line);
    if (text.starts_with(':')) {
      comments = true;
    } else if (!text.empty() && text != "data: [DONE]" && text != "data:[DONE]" &&
               !starts_with_any(text, {"event:", "id:", "retry:"})) {
      return std::nullopt;
    }
  }
  // False means that not even a comment was seen, which no_reply_cause reports as a stream without
  // an event.
  return comments;
}

std::string title_of(std::string_view html) {
  static const Regex title(R"(<title[^>]*>([^<]*)<)", Regex::icase);
  const auto found = title.search(html);
  return found ? first_chars(collapse_spaces(trim(found->view(1))), 80) : "";
}

Json as_object(const Json& value) { return value.is_object() ? value : Json::object(); }

/// Folds a streamed piece into the reasoning item of the same index.
void merge_reasoning_detail(Json::Array& items, const Json& piece) {
  if (!piece.is_object()) return;
  const Json& index = piece["index"];
  // A piece without an index matches no item and is appended as a new one.
  const auto item =
      std::ranges::find_if(items, [&](const Json& it) { return !index.is_null() && it["index"] == index; });
  if (item == items.end()) return items.push_back(piece);
  for (const auto& [key, value] : piece.members()) {
    // These keys arrive in parts and are joined, while any other key is overwritten. A piece with
    // index 0 and text "ab", followed by one with index 0 and text "cd", leaves one item with text
    // "abcd".
    const bool continues = value.is_string() && is_one_of(key, {"text", "data", "summary", "signature"});
    item->set(key, continues ? Json((*item)[key].str() + value.str()) : value);
  }
}

void use_native_calls(ChatResult& result, ToolCallSlots::Assembled calls) {
  // Chosen before the moves below, while `calls.intact` still tells whether anything was kept.
  result.diag_events.emplace_back(!result.truncated()    ? "parsed_native_tool_calls"
                                  : calls.intact.empty() ? "truncated_native_tool_calls_dropped"
                                                         : "truncated_native_tool_calls_partially_kept");
  result.tool_calls = std::move(calls.intact);
  result.dropped_calls = std::move(calls.damaged);
}

/// False when the text holds none.
bool use_tagged_calls(ChatResult& result) {
  std::vector<ToolCall> calls = extract_tagged_tool_calls(result.reply);
  if (calls.empty()) return false;
  // The whole reply text goes, not just the tagged part. A truncated turn drops the calls too, yet
  // the function still returns true, so finish() treats the turn as one with calls.
  result.reply.clear();
  result.diag_events.emplace_back(result.truncated() ? "truncated_tagged_tool_calls_dropped"
                                                     : "parsed_tagged_tool_calls");
  if (!result.truncated()) result.tool_calls = std::move(calls);
  return true;
}

}  // namespace

std::string_view to_string(Truncation kind) {
  // Indexed by the enum's numeric value, so the order here must follow the order of Truncation.
  constexpr std::string_view names[] = {"",          "stream_dropped", "stream_timeout", "tool_args_malformed",
                                        "tool_args", "reasoning",      "output"};
  return names[static_cast<size_t>(kind)];
}

bool ReplyReader::feed(std::string_view bytes) {
  if (!first_bytes_) first_bytes_ = Clock::now();
  bytes_ += bytes.size();
  // Raw bytes are needed only until an event is recognised, for take_unframed and no_reply_cause.
  // The size is checked before appending, so the last piece may carry the buffer past the limit.
  if (!any_event_ && unframed_.size() < max_unframed_bytes) unframed_ += bytes;
  events_.feed(bytes);
  read_events();
  // Counted over everything gathered so far, not per event. Setting `ended_` makes feed() return
  // false, and `oversized_` makes finish() report a failure in place of the partial reply.
  if (text().size() + received_.reasoning.size() + slots_.argument_bytes() > max_reply_bytes) {
    oversized_ = ended_ = true;
  }
  return !ended_;
}

void ReplyReader::report(ChunkField field, std::string_view text) const {
  if (options_.on_chunk && !text.empty()) best_effort("pass on a reply chunk", [&] { options_.on_chunk(field, text); });
}

void ReplyReader::read_events() {
  while (true) {
    // Checked before each event, so a cancel also takes effect in the middle of a large batch.
    if (options_.interrupt && options_.interrupt->is_set()) throw Interrupted{};
    // After "[DONE]", an error event or the size limit, the events still waiting stay unread, also
    // when finish() calls this again.
    const auto data = ended_ ? std::nullopt : events_.next();
    if (!data) return;
    if (*data == "[DONE]") {
      ended_ = true;
      continue;
    }
    const std::string_view event = pairs_.join(*data);
    // The scanner's path and the parsed path must gather the same things: a change to take_text
    // usually needs its twin in take_chunk or take_delta.
    if (scanner_.scan(event, delta_)) {
      any_event_ = true;
      take_text(delta_);
    } else if (const auto parsed = Json::try_parse(event)) {
      any_event_ = true;
      take_event(*parsed);
    } else if (bad_event_.empty()) {
      // Only the first is kept, cut to 4096 characters. It matters only if no event at all could
      // be read, since no_reply_cause is not asked otherwise.
      bad_event_ = first_chars(event, 4096);
    }
  }
}

/// Some servers answer a streamed request with one whole completion, or with an error object, in plain JSON.
void ReplyReader::take_unframed() {
  const Json body = Json::parse_or_null(unframed_);
  const Json& choice = body["choices"][0];
  if (choice["message"].is_object()) {
    Json delta = choice["message"];
    Json::Array calls = delta["tool_calls"].items();
    for (size_t index = 0; index < calls.size(); ++index) {
      // Stream fragments name their call by index, while a whole message lists its calls by
      // position. The position becomes the index, so three calls get 0, 1 and 2 and are not taken
      // for parts of one call.
      if (calls[index].is_object() && !calls[index].has("index")) calls[index].set("index", index);
    }
    if (!calls.empty()) delta.set("tool_calls", std::move(calls));
    // Starting from a copy of the body keeps its other members, so `usage` and `model` are still
    // picked up by take_event.
    Json event = body;
    event.set("choices",
              Json::array({Json::object({{"delta", std::move(delta)}, {"finish_reason", choice["finish_reason"]}})}));
    any_event_ = true;
    take_event(event);
  } else if (body["error"].truthy() || body["object"] == "error") {
    any_event_ = true;
    take_event(body);
  }
}

void ReplyReader::take_event(const Json& event) {
  // Some servers send their error as a bare error object: {"object": "error", "message": ...}.
  if (event["error"].truthy() || event["object"] == "error") return take_error(event);
  if (const Json* budget = event.find("_budget")) {
    received_.budget = as_object(*budget);
    return;
  }
  if (const Json* receipt = event.find("_context")) {
    gateway_receipt_ = as_object(*receipt);
    return;
  }
  // Does not return, because usage may share a chunk with choices. A `_billing` member in the same
  // event replaces the record made here.
  if (options_.direct_window && event["usage"].is_object()) received_.billing = routes::usage_billing(event["usage"]);
  if (const Json* billing = event.find("_billing")) {
    received_.billing =
        as_object(*billing).set("billingDomain", options_.billing_domain).set("official", options_.official);
  } else if (const Json* reasoning = event.find("_reasoning")) {
    report(ChunkField::gear, (*reasoning)["effective"].text());
  } else {
    take_chunk(event);
  }
}

void ReplyReader::take_error(const Json& event) {
  ended_ = true;
  const std::string error = routes::error_message(event);
  const std::string details = first_text(event, {"details"});
  // Once there is reply text, an error does not discard it: the reason is noted and classify()
  // reports the turn as stream_dropped. Without text, the failure stored below becomes the result
  // of finish().
  if (!text().empty()) {
    upstream_cut_ = or_default(trim(details), or_default(trim(error), "upstream ended the response early"));
    return;
  }
  const std::string code = or_default(event["code"].text(), event["error"]["code"].text());
  server_error_ = ChatResult::failure("Server Error: " + join_present({error, details}, " — "), code);
  server_error_->error_retryable = event["retryable"].as_bool();
  if (event["charged"].truthy()) server_error_->error_charged_credits = event["credits"].to_double();
}

void ReplyReader::take_chunk(const Json& chunk) {
  if (received_.served_model.empty()) received_.served_model = chunk["model"].str();
  for (const auto& [key, value] : chunk.members()) {
    // Any other top-level key is noted once as a diagnostic; a chunk with `usage`, for instance,
    // adds "usage".
    const bool standard = is_one_of(key, {"choices", "id", "object", "created", "model", "system_fingerprint"});
    if (!standard && !has_item(received_.diag_events, key)) received_.diag_events.push_back(key);
  }
  const Json& choice = chunk["choices"][0];
  // A later chunk whose reason is null or missing does not clear one that came earlier.
  if (choice["finish_reason"].truthy()) received_.finish_reason = choice["finish_reason"].text();
  take_delta(choice["delta"]);
}

void ReplyReader::take_text(const TextDelta& delta) {
  if (received_.served_model.empty()) received_.served_model = delta.model;
  if (!delta.finish_reason.empty()) received_.finish_reason = delta.finish_reason;
  for (const std::string& field : delta.other_fields) {
    if (!has_item(received_.diag_events, field)) received_.diag_events.push_back(field);
  }
  if (!delta.calls.empty()) {
    for (const CallFragment& fragment : delta.calls) slots_.add(fragment);
    report_calls();
  }
  received_.reply += delta.content;
  report(ChunkField::reply, delta.content);
  const std::string& reasoning = or_default(delta.reasoning_content, delta.reasoning);
  received_.reasoning += reasoning;
  report(ChunkField::thinking, reasoning);
}

void ReplyReader::take_delta(const Json& delta) {
  for (const Json& piece : delta["reasoning_details"].items()) {
    merge_reasoning_detail(received_.reasoning_details.mutable_items(), piece);
  }
  if (const Json::Array& fragments = delta["tool_calls"].items(); !fragments.empty()) {
    for (const Json& fragment : fragments) slots_.add(fragment);
    report_calls();
  }
  const std::string& content = delta["content"].str();
  received_.reply += content;
  report(ChunkField::reply, content);
  // Servers name the reasoning text either way; none sends the same text under both.
  const std::string& reasoning = or_default(delta["reasoning_content"].str(), delta["reasoning"].str());
  received_.reasoning += reasoning;
  report(ChunkField::thinking, reasoning);
}

void ReplyReader::report_calls() {
  // Fragments that leave the label as it was do not trigger the callback again.
  if (std::string label = slots_.label(options_.name_map); label != last_label_) {
    last_label_ = std::move(label);
    report(ChunkField::command, last_label_);
  }
}

Truncation ReplyReader::classify(bool any_damaged) const {
  if (!upstream_cut_.empty()) return Truncation::stream_dropped;
  const Json& budget = received_.budget;
  const double used = received_.billing["completionTokens"].as_double();
  // The granted budget wins over the cap that was asked for. A ceiling of 0 means that none is
  // known, which switches off both comparisons with it below.
  const double ceiling =
      budget["granted"].truthy() ? budget["granted"].as_double() : static_cast<double>(options_.max_tokens);
  const bool clean_stop = is_one_of(received_.finish_reason, {"stop", "end_turn", "tool_calls"});
  // With a ceiling of 8000, the mark is 7600: a reply that used 7700 tokens and named no finish
  // reason counts as cut, while one that ended with "stop" does not.
  const bool hit_ceiling =
      !clean_stop && budget["reasoningInBudget"].as_bool(true) && ceiling > 0 && used >= ceiling * ceiling_share;
  const bool out_of_room = received_.finish_reason == "length" || hit_ceiling;

  if (!out_of_room && !any_damaged) return Truncation::none;
  // A reply that the model ended itself wrote its arguments whole, however long it was; without a reason, only a
  // known ceiling shows that bad arguments were not a reply running out of room.
  if (!out_of_room && (clean_stop || (ceiling > 0 && used < ceiling / 2))) return Truncation::tool_args_malformed;
  if (!slots_.empty()) return Truncation::tool_args;
  return is_blank(text()) && !received_.reasoning.empty() ? Truncation::reasoning : Truncation::output;
}

ChatResult ReplyReader::finish() {
  events_.finish();
  read_events();
  // Must follow the last read_events(), since that call may still find the first event.
  if (!any_event_) take_unframed();
  if (oversized_) {
    return ChatResult::failure(
        fmt::format("The provider's reply exceeded {} MiB; stopped reading.", max_reply_bytes >> 20),
        "reply_too_large");
  }
  if (server_error_) return *server_error_;
  if (!any_event_) return ChatResult::failure("No response from AI: " + no_reply_cause());

  ToolCallSlots::Assembled native = slots_.assemble(options_.name_map);
  ChatResult result = received_;
  result.reply = trim(text());
  result.truncation_kind = classify(!native.damaged.empty());
  result.truncation_detail = upstream_cut_;
  // An empty optional compares as less than 0, so this skips gateway replies as well as direct
  // routes whose window is unknown. A budget sent in the stream is left alone.
  if (result.budget.empty() && options_.direct_window > 0) result.budget.set("contextWindow", options_.direct_window);

  const bool has_native = !native.intact.empty() || !native.damaged.empty();
  if (has_native) use_native_calls(result, std::move(native));
  // Tags in the text are looked for only when there was no native call, not even a damaged one.
  const bool has_calls = has_native || use_tagged_calls(result);
  if (result.finish_reason.empty()) result.finish_reason = has_calls ? "tool_calls" : "stop";
  return result;
}

// Goes from the most telling cause to the least: no bytes, framing alone, an HTML page, a broken
// event, a broken body, and last, valid JSON of another shape.
std::string ReplyReader::no_reply_cause() const {
  const std::string_view body = trim_view(unframed_);
  if (bytes_ == 0) return "the provider's reply was empty";
  if (const auto comments = framing_only(body)) {
    if (!*comments) return "the stream ended without an event";
    const double waited = first_bytes_ ? elapsed_since(*first_bytes_).count() : 0;
    return fmt::format("only keep-alive comments for {:.0f} s", waited);
  }
  const std::string head = to_lower(body.substr(0, 4096));
  if (head.starts_with("<!doctype") || head.starts_with("<html") || contains(head, "<body") ||
      contains(head, "<title")) {
    const std::string title = title_of(body);
    return fmt::format("the provider answered with an HTML page, not a model reply ({})",
                       title.empty() ? "no title" : title);
  }
  // Comes before the check of the whole body: text with "data:" framing fails as JSON at its
  // start, which would hide where the event itself broke.
  if (!bad_event_.empty()) {
    return fmt::format("an event of the stream was not valid JSON at byte {}",
                       Json::error_offset(bad_event_).value_or(0));
  }
  if (const auto offset = Json::error_offset(body))
    return fmt::format("the reply was not valid JSON at byte {}", *offset);
  return "the provider answered with JSON that holds no model reply: " + first_chars(collapse_spaces(body), 120);
}

ChatResult ReplyReader::salvage(Truncation kind, const std::string& message) const {
  // A stream that broke after data came is a cut, however little it brought; before that, an error.
  if (text().empty() && received_.reasoning.empty() && (bytes_ == 0 || kind != Truncation::stream_dropped))
    return ChatResult::failure(message);
  ToolCallSlots::Assembled calls = slots_.assemble(options_.name_map);
  // One damaged call takes the intact calls of the same name with it: of two calls to one tool,
  // one of them cut, neither is kept.
  std::erase_if(calls.intact, [&](const ToolCall& call) { return has_item(calls.damaged, call.name); });
  ChatResult result = received_;
  result.tool_calls = std::move(calls.intact);
  // Replaces any reason the stream had given, so the result reads as cut short.
  result.finish_reason = "length";
  result.truncation_kind = kind;
  result.truncation_detail = message;
  result.diag_events.emplace_back(to_string(kind));
  return result;
}

}  // namespace qorvane::gateway
