#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "gateway/chat.hpp"

/// Tool-less side calls (summaries, critics, memory extraction) and how much they may carry.
namespace qorvane::runtime {

/// The `aux_model` setting; empty for the main model.
std::string aux_model_override();

struct AuxCall {
  Json session;
  std::string system_prompt;
  Json messages;  ///< an array of chat messages
  std::string task_kind;
  std::string trajectory_id;
  std::string cwd;  ///< default: the working directory
  std::string model = aux_model_override();
  std::string provider;
  std::optional<Event> interrupt_event;
};
/// One completion through the host's `call_backend`. Empty when the call failed or was interrupted.
std::string aux_backend_reply(const gateway::ChatFunction& call_backend, AuxCall call);

/// The window, in tokens, that side calls to `model` are sized for. Empty: the main model.
int64_t summary_window(const std::string& model);
/// The tokens of the budget node `aux.<task>.<part>`; by default of the auxiliary model's window.
int64_t aux_share(std::string_view task, std::string_view part, std::optional<int64_t> window = {});
/// The characters of source text that one call of `task` ("critic", "mem_extract") may carry.
int64_t aux_source_chars(std::string_view task);

}  // namespace qorvane::runtime
