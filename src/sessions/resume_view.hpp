#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sessions/saved_session.hpp"

/// Choosing a saved conversation, and showing one as it looked when it was live.
namespace qorvane::sessions {

/// How many events are echoed unless the user says otherwise.
inline constexpr size_t default_echo = 20;

/// The full-screen tree of `choices`, in which sessions can also be looked into and deleted. No value
/// when it is cancelled.
std::optional<SavedSession> show_resume_picker(const Place& place, const std::vector<SavedSession>& choices);

void print_resume_events(std::span<const Json> events);
/// The last `limit` events of a history that has just been restored, under a heading; nothing for 0.
void echo_restored(std::span<const Json> history, size_t limit);

/// "idea › smaller".
std::string lineage_path(const Strings& lineage);

}  // namespace qorvane::sessions
