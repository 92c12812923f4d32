/*
 * Packs a running session into a JSON checkpoint and unpacks a received one into a resume record
 * for another account. When sending, `capture` keeps the listed state fields, adds history, tasks
 * and rules, scrubs the whole and validates the scrubbed copy. When receiving, `continuation`
 * validates and filters again, because the envelope comes from elsewhere, and then writes the new
 * session's identity over what is left. The functions share only constant tables, refuse bad input
 * with a ValueError, and leave saving the result to the caller.
 */
#include "sessions/task_handoff.hpp"

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "foundation/accounts.hpp"
#include "safety/redactor.hpp"

namespace qorvane::sessions::task_handoff {
namespace {

// This list applies on both sides: a state field that is not named here is dropped by `capture`
// and again by `continuation`. A field added here also needs its type check in `validate`.
constexpr std::string_view state_fields[] = {"objective",       "shortTermMemory",  "lastReply",
                                             "lastOutput",      "terminalHistory",  "_thread_messages",
                                             "_thread_summary", "_thread_call_seq", "_step_counter"};
// Entries must be lower case with underscores, the form `is_secret_key` brings a name to.
// Underscores are not removed, which is why "apikey" and "api_key" both stand here.
constexpr std::string_view secret_fields[] = {
    "token",    "apikey",       "passwd",       "secret",        "api_key",       "cookies",      "headers",
    "password", "access_token", "agent_secret", "authorization", "refresh_token", "session_token"};

bool is_secret_key(const std::string& key) {
  // The whole name must match: "Access-Token" becomes "access_token" and counts, while
  // "token_count" stays.
  const std::string name = replace_all(to_lower(key), "-", "_");
  return std::ranges::find(secret_fields, name) != std::end(secret_fields);
}

bool is_thread_role(const Json& message) {
  return message.is_object() && is_one_of(message["role"].str(), {"tool", "user", "assistant"});
}

Json allowed_state(const Json& state) {
  Json out = Json::object();
  // A missing field stays missing instead of becoming null, since `validate` accepts absence but
  // not a value of the wrong type.
  for (const std::string_view field : state_fields)
    if (const Json* value = state.find(field)) out.set(field, *value);
  return out;
}

void fail(const std::string& message) { throw ValueError(message); }

bool is_counter(const Json& value) { return value.is_int() && value.as_int() >= 0; }

}  // namespace

Json scrub(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    // A secret-named key goes with everything beneath it, whatever its type; only the other
    // members are walked further.
    for (const auto& [key, item] : value.members())
      if (!is_secret_key(key)) out.set(key, scrub(item));
    return out;
  }
  if (value.is_array()) {
    Json::Array out;
    for (const Json& item : value.items()) out.push_back(scrub(item));
    return out;
  }
  if (value.is_string()) {
    const std::string& text = value.str();
    return safety::apply_spans(text, safety::scan_text(text, safety::secret_types));
  }
  return value;
}

Json validate(const Json& checkpoint) {
  const Json& state = checkpoint["state"];
  if (!checkpoint.is_object() || !checkpoint["version"].is_int() || checkpoint["version"].as_int() != 1 ||
      !state.is_object() || !checkpoint["chat_history"].is_array() || !checkpoint["tasks"].is_array() ||
      checkpoint["source_session_id"].str().empty() || checkpoint["source_user_id"].str().empty())
    fail("Invalid task checkpoint; upgrade qorvane-cli or create it again");
  // `items()` is reached only after the check above has proved both values to be arrays. An empty
  // history is refused, whereas an empty task list passes, as `all_of` holds for no elements.
  const Json::Array& history = checkpoint["chat_history"].items();
  if (history.empty() || !std::ranges::all_of(history, [](const Json& m) { return m["role"].is_string(); }))
    fail("Task checkpoint has no valid conversation");
  if (!std::ranges::all_of(checkpoint["tasks"].items(), [](const Json& task) { return task.is_object(); }))
    fail("Invalid task plan");
  for (const char* key : {"objective", "shortTermMemory", "lastReply", "lastOutput", "_thread_summary"})
    if (state.has(key) && !state[key].is_string()) fail(fmt::format("Invalid checkpoint state: {}", key));
  for (const char* key : {"_thread_call_seq", "_step_counter"})
    if (state.has(key) && !is_counter(state[key])) fail(fmt::format("Invalid checkpoint state: {}", key));
  if (state.has("terminalHistory") && !state["terminalHistory"].is_array()) fail("Invalid checkpoint terminal history");
  if (state.has("_thread_messages") && (!state["_thread_messages"].is_array() ||
                                        !std::ranges::all_of(state["_thread_messages"].items(), is_thread_role)))
    fail("Invalid checkpoint message thread");
  // The limit counts bytes of the serialized checkpoint: exactly 2,097,152 pass, one more fails.
  if (checkpoint.dump().size() > max_bytes) fail("Task checkpoint is too large; /compact before creating the handoff");
  return checkpoint;
}

Json capture(const Json& state, const Json& history, const Json& tasks, const std::string& user_id,
             const std::string& older_summary, const Json& rules) {
  // An empty id would fail in `validate` too, but there only with the general message about an
  // invalid checkpoint.
  if (user_id.empty()) fail("Sign in before handing off a task");
  Json kept = allowed_state(state);
  // One message with another role would make `validate` refuse the whole checkpoint, so such
  // messages are left out here: roles system, user, tool become user, tool.
  if (kept["_thread_messages"].is_array()) {
    Json::Array thread;
    for (const Json& message : kept["_thread_messages"].items())
      if (is_thread_role(message)) thread.push_back(message);
    kept.set("_thread_messages", thread);
  }
  // Arguments that are not arrays become empty arrays. For tasks and rules that is acceptable; an
  // empty history makes `validate` throw below. An existing `created_by` is kept, so a task handed
  // on twice still names its first creator.
  const Json checkpoint = Json::object({
      {"version", 1},
      {"created_at", unix_time()},
      {"source_user_id", user_id},
      {"source_session_id", state["_session_id"].text()},
      {"created_by", or_default(state["created_by"].text(), user_id)},
      {"state", kept},
      {"chat_history", history.is_array() ? history : Json::array()},
      {"tasks", tasks.is_array() ? tasks : Json::array()},
      {"older_summary", older_summary},
      {"rules", rules.is_array() ? rules : Json::array()},
      {"recreate_resources", Json::array({"shell sessions", "browser sessions", "pending approvals"})},
  });
  // Scrubbing comes first because placeholders change text lengths, and the size limit must apply
  // to what is really handed over.
  Json scrubbed = scrub(checkpoint);
  validate(scrubbed);
  return scrubbed;
}

std::string received_session_id(const std::string& user_id, const std::string& envelope_id) {
  // The zero byte keeps the two ids apart: without it "ab" + "c" and "a" + "bc" would hash alike.
  // The result is the first 32 hex digits of the digest.
  return sha256_hex(user_id + std::string(1, '\0') + envelope_id).substr(0, 32);
}

Json continuation(const Json& envelope, const std::string& user_id, const std::string& cwd,
                  const std::string& agent_id) {
  // The const reference keeps the copy that `validate` returns alive until the function ends.
  const Json& checkpoint = validate(envelope["checkpoint"]);
  if (user_id.empty()) fail("Sign in before accepting a task");
  const std::string target = envelope["target_user_id"].text();
  // An envelope without a target may be accepted by any signed-in account.
  if (!target.empty() && target != user_id) fail("This task is addressed to another account");

  const std::string session_id = received_session_id(user_id, envelope["id"].str());
  const std::string created_by = or_default(checkpoint["created_by"].text(), checkpoint["source_user_id"].str());
  const Json from = Json::object({{"handoff_id", envelope["id"]},
                                  {"session_id", checkpoint["source_session_id"]},
                                  {"user_id", checkpoint["source_user_id"]}});
  // Filtering must come before the `set` calls: it drops any session id or owner that the received
  // state carries, so those fields hold only values set here.
  Json state = allowed_state(checkpoint["state"]);
  state.set("_session_id", session_id);
  state.set("_task_cwd", cwd);
  state.set("owner_user_id", user_id);
  state.set("created_by", created_by);
  state.set("handoff_from", from);
  foundation::accounts::stamp(state, user_id);

  const JsonStyle kept{.ascii = false};
  const std::string objective = or_default(state["objective"].text(), envelope["title"].text());
  const std::string notice = join(
      Strings{"[accepted task handoff]", "Objective: " + objective,
              fmt::format("Workspace is now {}. Source paths may refer to the previous machine. Verify files and "
                          "environment here before continuing. Shell/browser sessions and approvals must be recreated.",
                          cwd),
              "Avoid: " + (envelope["avoid"].is_array() ? envelope["avoid"] : Json::array()).dump(kept),
              "Task constraints: " + (checkpoint["rules"].is_array() ? checkpoint["rules"] : Json::array()).dump(kept)},
      "\n");
  Json history = checkpoint["chat_history"];
  // The same notice goes into both conversations under different roles. The thread admits only
  // tool, user and assistant, so a "knowledge" message there would be dropped at the next
  // `capture`.
  history.push_back(Json::object({{"role", "knowledge"}, {"content", notice}}));
  if (!state["_thread_messages"].empty())
    state.slot("_thread_messages").push_back(Json::object({{"role", "user"}, {"content", notice}}));

  return Json::object({{"id", session_id},
                       {"session_id", session_id},
                       {"kind", "autosave"},
                       {"cwd", cwd},
                       {"agent_id", agent_id},
                       {"owner_user_id", user_id},
                       {"created_by", created_by},
                       {"handoff_from", from},
                       {"timestamp", unix_time()},
                       {"title", or_default(envelope["title"].text(), "Accepted task")},
                       {"state", state},
                       {"chat_history", history},
                       {"tasks", checkpoint["tasks"]},
                       {"older_summary", checkpoint["older_summary"].text()}});
}

}  // namespace qorvane::sessions::task_handoff
