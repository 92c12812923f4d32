#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

/// The in-memory log of steps, typed commands and failures that `/debug` shows.
namespace qorvane::runtime {

struct DebugEntry {
  std::string timestamp;
  int64_t loop = 0;
  std::string user_input;
  std::string current_path;
  Json context_sizes = Json::object();
  Json request_body = Json::object();  ///< empty unless the entry is a model step
  Json response_raw = Json::object();
  std::string reply;
  std::string command;
  bool done = false;
  std::string exec_command;
  std::string exec_stdout;
  std::string exec_stderr;
  int exec_returncode = 0;
  std::string session_command;
  bool error = false;
  Json billing = Json::object();
};
using DebugEntryPtr = std::shared_ptr<const DebugEntry>;

void add_debug_log(DebugEntry entry);
/// Newest first.
std::vector<DebugEntryPtr> get_debug_logs();
/// Also restarts the step numbers.
void clear_debug_logs();
/// The next step number, shared by all agents.
int64_t next_debug_loop();

/// From here on, what a `best_effort` guard catches is kept as an error entry of this log.
void record_failures_in_debug_log();

/// Tells the user, dimly, that something could not be saved. Never throws.
void persist_warn(std::string_view context, const std::exception& error);

}  // namespace qorvane::runtime
