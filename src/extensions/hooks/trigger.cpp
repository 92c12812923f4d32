#include "extensions/hooks/trigger.hpp"

#include "base/process.hpp"
#include "base/shell_words.hpp"
#include "base/utf8.hpp"
#include "extensions/hooks/condition.hpp"
#include "extensions/hooks/files.hpp"
#include "safety/private_files.hpp"

namespace qorvane::extensions::hooks {
namespace {

constexpr Seconds default_timeout = 10s;
constexpr size_t output_limit = 16 << 20;

std::string local_timestamp() {
  const double now = unix_time();
  return iso_local(now) + second_fraction(now);
}

bool applies(const Json& entry, std::string_view kind, const Json& context) {
  if (entry["type"] != kind || !is_enabled(entry)) return false;
  return !entry["condition"].truthy() || condition_holds(entry["condition"].str(), context);
}

/// Empty when the entry names no usable program.
Strings argv_of(const Json& entry) {
  const Json& vector = entry["argv"].is_null() ? entry["exec"]["argv"] : entry["argv"];
  if (vector.is_null()) return try_shell_split(entry["command"].str()).value_or(Strings{});
  Strings words = vector.strings();
  return words.size() == vector.size() ? words : Strings{};
}

/// Next to nothing of ours, so that no credential reaches a hook.
env::Map environment_for(std::string_view kind) {
  env::Map variables{{"QORVANE_HOOK_TYPE", std::string(kind)}};
  for (const char* name : {"PATH", "HOME", "LANG", "LC_ALL", "TMPDIR"}) {
    if (const auto value = env::find(name)) variables[name] = *value;
  }
  return variables;
}

/// The message is what the program printed, and empty when it did not run to its end.
Outcome run_program(const Json& entry, std::string_view kind, const Json& context) {
  const Strings argv = argv_of(entry);
  if (argv.empty()) return Outcome::failure("");
  const Seconds timeout(entry["timeout"].as_double());
  const RunResult run = run_process(argv, {.environment = environment_for(kind),
                                           .input = context.dump(),
                                           .timeout = timeout > 0s ? timeout : default_timeout,
                                           .output_limit = output_limit});
  return {run.ok(), run.end == RunResult::End::exited ? trim(decode_lossy(run.out + run.err)) : ""};
}

/// False when the kind's function returns False or raises.
bool run_function(std::string_view kind, const Json& context) {
  const auto functions = hook_functions();
  const auto found = functions.find(kind);
  if (found == functions.end()) return true;
  bool allowed = false;
  best_effort("ask a script hook", [&] { allowed = found->second.call({context}).plain().as_bool(true); });
  return allowed;
}

}  // namespace

Verdict trigger(std::string_view kind, Json context) {
  if (!safety::private_files::check_native_execution()) return {};
  if (!context.has("timestamp")) context.set("timestamp", local_timestamp());
  if (!context.has("cwd")) context.set("cwd", current_dir().string());
  const auto entries = hook_list();
  const bool may_veto = kind.starts_with("pre_");
  if (may_veto && !run_function(kind, context)) return {false, {"Blocked by Python hook"}};

  Verdict verdict;
  for (const Json& entry : *entries) {
    if (!applies(entry, kind, context)) continue;
    const Outcome run = run_program(entry, kind, context);
    if (!run.message.empty()) verdict.outputs.push_back(run.message);
    if (may_veto && entry["block_on_failure"].truthy() && (!run || contains(run.message, "BLOCK"))) {
      verdict.allowed = false;
      verdict.outputs.emplace_back("Blocked by hook");
      return verdict;
    }
  }
  if (!may_veto) run_function(kind, context);
  return verdict;
}

}  // namespace qorvane::extensions::hooks
