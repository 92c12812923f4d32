/*
 * Gives the session tests their shared setup. A test fills a Conversation with talk, has it saved,
 * then reads the record back with stored or ages the file with backdate.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/time.h>

#include "sessions/record_file.hpp"
#include "sessions/resume_store.hpp"

namespace qorvane::sessions {

inline Place here(const std::string& agent = "primary") { return {current_dir(), agent}; }

/// A session with that id, in which each of `asks` has been answered.
inline Conversation talk(const std::string& id, const Strings& asks = {"hello"}) {
  // The const covers the pointers, not the state and history behind them, so both can still be
  // filled.
  const Conversation conversation;
  conversation.state->set("_session_id", id);
  for (const std::string& ask : asks) {
    conversation.history->append_user(ask);
    conversation.history->append(Json::object({{"role", "assistant"}, {"content", "about " + ask}}));
  }
  return conversation;
}

inline Json stored(const Path& file) { return read_record(file).value_or(Json()); }

// A failed ASSERT returns from this helper alone; the calling test runs on.
inline void backdate(const Path& file, Seconds age) {
  const timeval then{static_cast<time_t>(unix_time() - age.count()), 0};
  const timeval times[]{then, then};
  ASSERT_EQ(utimes(file.c_str(), times), 0);
}

}  // namespace qorvane::sessions
