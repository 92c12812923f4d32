#pragma once

#include <string>

#include "base/clock.hpp"
#include "base/locked.hpp"
#include "base/queue.hpp"
#include "base/text.hpp"

/// What the prompt shows, kept current by those who know it, so that a redraw computes nothing.
namespace qorvane::ui {

enum class RunInputState { idle, running, input_active, queued, finalizing };

struct StatusCache {
  std::string model;
  std::string chosen_model;        ///< what a route or a selection named at the last sync, else empty
  std::string agent;               ///< the current agent's name
  std::string terminal = "term0";  ///< the display name of its terminal
  bool deployed = false;           ///< whether it owns that terminal's shell
  bool terminal_down = false;      ///< whether that terminal has no live shell
  RunInputState run_input_state = RunInputState::idle;
  /// The name by which a parent instance knows this one's terminal.
  std::string local_terminal_name = "term0";
};

inline Locked<StatusCache>& status_cache() {
  static Locked<StatusCache> cache;
  return cache;
}

/// A nested instance shows its own shell under the name that its parent gave it.
inline std::string terminal_display_name(const std::string& name) {
  return name == "term0" ? status_cache().lock()->local_terminal_name : name;
}

/// Brings the agent, terminal and model of the cache up to date. Once for each prompt, never for a key.
void sync_status_context();

inline void set_run_input_state(RunInputState state) { status_cache().lock()->run_input_state = state; }

/// Plain lines to print before the next prompt, by those who may not print now.
inline BlockingQueue<std::string>& deferred_notices() {
  static BlockingQueue<std::string> notices;
  return notices;
}

/// One plain line that the next prompt shows as its first row.
inline Locked<std::string>& pending_prompt_notice() {
  static Locked<std::string> text;
  return text;
}

/// The text that the next prompt opens with.
inline Locked<std::string>& pending_prompt_default() {
  static Locked<std::string> text;
  return text;
}

/// Keeps typed text for the next prompt, on a line below what is parked already.
inline void park_input(const std::string& typed) {
  const auto parked = pending_prompt_default().lock();
  *parked = join_present({*parked, typed}, "\n");
}

}  // namespace qorvane::ui
