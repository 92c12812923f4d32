/*
 * Gives typed access to a stored record and fills in for fields that are missing or of the wrong
 * type. The constructor drops damaged messages once, before the record becomes shared and
 * constant, so the accessors and all copies see the same cleaned history.
 */
#include "sessions/saved_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "foundation/accounts.hpp"
#include "foundation/paths.hpp"
#include "runtime/session_id.hpp"
#include "sessions/lifecycle.hpp"

namespace qorvane::sessions {

bool Conversation::has_user_message() const {
  return history->read([](const Json::Array& messages) {
    return std::ranges::any_of(messages, [](const Json& message) { return message["role"].str() == "user"; });
  });
}

// Replaces what the handles point to and not the handles, which would leave other holders with the
// old conversation.
void Conversation::refill(const Conversation& other) const {
  state->assign(*other.state);
  history->replace(other.history->snapshot());
}

namespace {

/// A damaged entry must cost no more than itself.
Json without_damaged_messages(Json record) {
  // The check leaves a record without a message list as it is.
  if (record["chat_history"].is_array())
    std::erase_if(record.slot("chat_history").mutable_items(), std::not_fn(runtime::is_message_record));
  return record;
}

}  // namespace

SavedSession::SavedSession(Json record, Path path)
    : record_(std::make_shared<const Json>(without_damaged_messages(std::move(record)))), path_(std::move(path)) {}

std::string SavedSession::age() const {
  const Json& time = json()["timestamp"];
  // A missing time is passed on to format_time_ago; one of another type, such as a string, gives
  // "unknown".
  return time.is_number() || time.is_null() ? format_time_ago(timestamp()) : "unknown";
}

Place SavedSession::place() const {
  return {json()["cwd"].str(), json()["agent_id"].str_or(runtime::primary_agent_id)};
}

// Qualified because the member hides the free function of that name.
std::string SavedSession::identity() const { return sessions::identity(json()); }

Strings SavedSession::lineage() const { return runtime::normalize_fork_lineage(json()["fork_lineage"]); }

// turn_into_fork stores the name under both keys.
std::string SavedSession::branch_name() const { return trim(json()["branch_name"].str_or(json()["fork_name"].str())); }

int64_t SavedSession::turn_count() const {
  // The stored number is preferred because build_resume_payload counts the whole conversation but
  // keeps only its last messages.
  const Json& stored = json()["turn_count"];
  return stored.is_int() ? stored.as_int() : count_prompts(history());
}

bool SavedSession::is_owned() const { return foundation::accounts::owns(json(), foundation::account_user_id()); }

int64_t count_prompts(std::span<const Json> history) { return std::ranges::count_if(history, runtime::is_user_prompt); }

void stamp_account(runtime::AgentState& state) {
  state.update([](Json& record) { foundation::accounts::stamp(record, foundation::account_user_id()); });
}

// The older key is read when "state" is missing or empty.
const Json& stored_state(const Json& record) { return record[record["state"].empty() ? "agent_state" : "state"]; }

std::string format_time_ago(double timestamp) {
  // A time in the future gives a negative age and so "just now". The floors keep the format from
  // rounding up: 100 seconds are "1 min ago", not 2.
  const Seconds age(unix_time() - timestamp);
  if (age < 1min) return "just now";
  if (age < 1h) return fmt::format("{:.0f} min ago", std::floor(age / 1min));
  if (age < 24h) return fmt::format("{:.0f} hour(s) ago", std::floor(age / 1h));
  return fmt::format("{:.0f} day(s) ago", std::floor(age / 24h));
}

}  // namespace qorvane::sessions
