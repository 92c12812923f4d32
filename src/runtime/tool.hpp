#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/event.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "runtime/loop_deps.hpp"
#include "runtime/loop_events.hpp"
#include "runtime/state.hpp"

namespace qorvane::runtime {

struct TerminalInfo;

/// The context of one call. Tools reach agents and terminals through their registries directly.
struct ToolCtx {
  DepsPtr deps;  ///< null for a tool that is not built in
  std::string agent_id;
  Json session = Json::object();  ///< the sign-in session
  EventsCallback events_cb;
  std::string cwd;
  std::string task_cwd;                   ///< the project of task, plan and step tools
  StatePtr state = AgentState::create();  ///< never null; shared by the calls of a batch
  std::string run_id;
  std::string session_id;
  std::string parent_agent_id;
  /// The run's private shell: the one field a tool may replace. The engine takes it back after the call.
  SessionPtr interactive_session;
  Event interrupt_event;
  std::shared_ptr<TerminalInfo> stationed_terminal;
  int depth = 0;

  /// `cwd`, else the process's.
  Path directory() const;
  /// `task_cwd`, else `directory()`.
  Path project() const;
};

/// An open record: `ok`, then `result` or `error`, the tool's own fields and the flags below.
using ToolResult = Json;
using ToolFields = std::initializer_list<Json::Member>;

/// `{"ok": true, "result": result, fields...}`.
ToolResult tool_ok(Json result, ToolFields fields = {});
/// `{"ok": false, "error": error, fields...}`.
ToolResult tool_error(std::string error, ToolFields fields = {});
/// The failure "missing '<name>'".
ToolResult missing_argument(std::string_view name);

/// The underscore keys by which a result speaks to the engine.
namespace result_flag {
inline constexpr const char* advisory = "_advisory";        ///< `error` says what to do instead
inline constexpr const char* user_denied = "_user_denied";  ///< a person refused the action
inline constexpr const char* repeat_blocked = "_repeat_blocked";
inline constexpr const char* truncated = "_truncated";
inline constexpr const char* task_complete = "_task_complete";    ///< ends the turn with `summary`
inline constexpr const char* plan_submitted = "_plan_submitted";  ///< ends the turn for review of `revision`
inline constexpr const char* workflow_phase_complete = "_workflow_phase_complete";
inline constexpr const char* shell_stuck = "_shell_stuck";
inline constexpr const char* validation_error = "_validation_error";
inline constexpr const char* test_warning = "_test_warning";
inline constexpr const char* read_ref = "_read_ref";          ///< which lines a read delivered
inline constexpr const char* budget_chars = "_budget_chars";  ///< the result's own output budget
}  // namespace result_flag

/// The argument as trimmed text; `fallback` when that is empty.
std::string text_arg(const Json& args, std::string_view name, std::string_view fallback = {});
/// The argument as a number held within the bounds; `fallback` when it is missing or no number.
int64_t int_arg(const Json& args, std::string_view name, int64_t fallback, int64_t low = INT64_MIN,
                int64_t high = INT64_MAX);
/// Whether the argument is truthy; `fallback` when it is missing or null.
bool flag_arg(const Json& args, std::string_view name, bool fallback = false);

using Capabilities = std::set<std::string, std::less<>>;
namespace capability {
inline constexpr const char* fs_read = "fs.read";
inline constexpr const char* fs_write = "fs.write";
inline constexpr const char* process_exec = "process.exec";
inline constexpr const char* network = "network";
inline constexpr const char* browser_mutate = "browser.mutate";
inline constexpr const char* agent_control = "agent.control";
inline constexpr const char* core_other = "core.other";
}  // namespace capability
bool is_capability(std::string_view label);
/// The labels that a tool's name implies.
Capabilities infer_capabilities(std::string_view name);

enum class TrustLevel { untrusted, builtin, trusted_extension };
std::string_view to_string(TrustLevel level);

/// Gets arguments that fit the schema. Ordinary failure is a result; what it throws becomes one.
using ToolHandler = std::function<ToolResult(const Json& args, ToolCtx& ctx)>;

inline constexpr const char* builtin_source = "builtin";

struct Tool {
  std::string name;
  std::string description;
  Json schema = Json::object();
  ToolHandler invoke;
  std::string source = builtin_source;  ///< or "skill:<name>", "mcp:<server>", "extension:<owner>"
  Capabilities capabilities;            ///< empty: inferred from the name
  TrustLevel trust_level = TrustLevel::untrusted;

  bool is_builtin() const { return source == builtin_source; }
};
using ToolPtr = std::shared_ptr<const Tool>;

/// The text on one line, cut after `max_width` cells and then marked with "…".
std::string disp_truncate(std::string_view text, int max_width);

}  // namespace qorvane::runtime
