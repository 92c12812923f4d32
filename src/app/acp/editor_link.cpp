/*
 * Turns the events of an agent's loop into session updates for an editor, and approval requests
 * into a blocking call to it. `open_calls_` ties the events of one tool call together: the first
 * event adds the id, the finish records success, and the output removes the entry and reports
 * both. Ending the turn closes whatever is still open and moves on the turn number that goes into
 * the ids sent out.
 */
#include "app/acp/editor_link.hpp"

#include <algorithm>

#include "base/data.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tui/fit.hpp"

namespace qorvane::app::acp {
namespace {

using EventType = runtime::LoopEvent::Type;

constexpr Seconds permission_timeout = 300s;
constexpr size_t title_limit = 200;
constexpr size_t preview_limit = 8000;

/// The kind that the tool's name, in the form the model calls it ("web.fetch" as "web_fetch"), begins with.
std::string tool_kind(std::string_view name) {
  std::string lower = to_lower(name);
  std::ranges::replace(lower, '.', '_');
  // The first matching entry wins, so "Web.Fetch" is looked up as "web_fetch" and takes the kind
  // of the first prefix it begins with.
  for (const auto& [prefix, kind] : data_json("acp/tool_kinds.json").members()) {
    if (lower.starts_with(prefix)) return kind.str();
  }
  return "other";
}

/// What a model, a file or a program wrote reaches the editor's screen only as plain text: an escape sequence in a
/// command could otherwise hide what an approval is for.
Json text_block(std::string_view text) { return Json::object({{"type", "text"}, {"text", tui::sanitize(text)}}); }

/// The call with the text, if there is any, as its content.
Json with_content(Json call, std::string_view text) {
  if (!text.empty())
    call.set("content", Json::array({Json::object({{"type", "content"}, {"content", text_block(text)}})}));
  return call;
}

/// The body whole, then as much of the preview as an editor shows, saying what it leaves out.
std::string permission_text(const PermissionRequest& request) {
  std::string preview = trim(tui::sanitize(request.preview));
  // Measured after cleaning and trimming: 8250 characters show 8000 and a note that 250 are
  // missing.
  if (const size_t length = char_count(preview); length > preview_limit) {
    preview = fmt::format("{}\n[… {} more characters of the preview are not shown]",
                          first_chars(preview, preview_limit), length - preview_limit);
  }
  return join_present({trim(tui::sanitize(request.body)), preview}, "\n\n");
}

Json permission_option(std::string_view id, std::string_view name, std::string_view kind) {
  return Json::object({{"optionId", id}, {"name", name}, {"kind", kind}});
}

}  // namespace

void EditorLink::forward(const runtime::LoopEvent& event) {
  switch (event.type) {
    case EventType::ai_stream:
    case EventType::ai:
      return say(event.content);
    case EventType::tool_started:
      return open_call(event);
    case EventType::tool_finished:
      // Does nothing if the start was seen; otherwise it announces the call now, so that the later
      // update refers to an id the editor knows.
      open_call(event);
      // Only recorded here: close_call sends the status together with the output.
      open_calls_.lock()->insert_or_assign(event.call_id, event.ok);
      return;
    case EventType::tool_output:
      return close_call(event.call_id, event.content);
    case EventType::ai_end:
    case EventType::billing:
      return;
  }
}

void EditorLink::end_turn(const std::string& reply) {
  // close_call removes entries from the map itself, so this loop must run over a copy. A call that
  // never finished still holds false and is reported as failed.
  for (const auto& [call_id, succeeded] : open_calls_.get()) close_call(call_id, "");
  // The reply is sent only if nothing was said during the turn, or the editor would show it twice.
  if (!said_something_) say(reply);
  said_something_ = false;
  // Must follow the closing above, whose wire ids still need the old turn number.
  ++turn_;
}

// Blocks until the editor answers, for at most 300 seconds. Only a selected "allow" grants
// permission; a cancelled, failed or different answer counts as refusal.
bool EditorLink::ask_permission(const PermissionRequest& request, const Event& cancel) {
  if (cancel.is_set()) return false;
  const Json call = Json::object({{"toolCallId", fmt::format("approval-{}", ++approvals_)},
                                  {"title", first_chars(tui::sanitize(request.title), title_limit)},
                                  {"kind", request.kind.empty() ? tool_kind(request.title) : std::string(request.kind)},
                                  {"status", "pending"}});
  const Json params = Json::object({{"sessionId", session_id_},
                                    {"toolCall", with_content(call, permission_text(request))},
                                    {"options", Json::array({permission_option("allow", "Allow", "allow_once"),
                                                             permission_option("deny", "Deny", "reject_once")})}});
  try {
    const Json answer = editor_->call("session/request_permission", params, {permission_timeout, cancel});
    return answer["outcome"]["outcome"].str() == "selected" && answer["outcome"]["optionId"].str() == "allow";
  } catch (const Error&) {
    return false;
  } catch (const Interrupted&) {
    return false;
  }
}

std::string EditorLink::wire_id(const std::string& call_id) const {
  // A call id may come back in a later turn: "c1" goes out unchanged in turn 1 and as "c1-3" in
  // turn 3.
  return turn_ == 1 ? call_id : fmt::format("{}-{}", call_id, turn_.load());
}

void EditorLink::update(std::string_view kind, Json fields) {
  editor_->notify("session/update",
                  Json::object({{"sessionId", session_id_}, {"update", fields.set("sessionUpdate", kind)}}));
}

void EditorLink::say(const std::string& text) {
  // Empty text must not set the flag, or end_turn would withhold the reply.
  if (text.empty()) return;
  said_something_ = true;
  update("agent_message_chunk", Json::object({{"content", text_block(text)}}));
}

void EditorLink::open_call(const runtime::LoopEvent& event) {
  // Checks and claims the id in one step, so a repeated event announces nothing. The false stands
  // until a finish replaces it.
  if (!open_calls_.lock()->emplace(event.call_id, false).second) return;
  const std::string title = or_default(tui::sanitize(event.content), "tool");
  const Json call = Json::object({{"toolCallId", wire_id(event.call_id)},
                                  {"title", title},
                                  {"kind", tool_kind(title)},
                                  {"status", "in_progress"}});
  update("tool_call", with_content(call, event.type == EventType::tool_started ? event.salient : ""));
}

void EditorLink::close_call(const std::string& call_id, const std::string& output) {
  // Taking the entry out makes closing happen once: output that arrives after end_turn has closed
  // the call finds nothing and is dropped.
  const auto call = open_calls_.lock()->extract(call_id);
  if (!call) return;
  update(
      "tool_call_update",
      with_content(Json::object({{"toolCallId", wire_id(call_id)}, {"status", call.mapped() ? "completed" : "failed"}}),
                   output));
}

}  // namespace qorvane::app::acp
