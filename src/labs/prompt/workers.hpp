#pragma once

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/event.hpp"
#include "base/json.hpp"
#include "runtime/loop_deps.hpp"

/// The background work of Prompt Lab: the diagnosis worker that drafts a patch, its watcher, and
/// the replay test that decides whether a patch may be activated. None of it asks the user or
/// changes the active prompt.
namespace qorvane::labs::prompt_lab {

/// Whom the work runs for.
struct Host {
  runtime::DepsPtr deps;          ///< its `call_backend` answers the replay tests; its console shows their end
  Json session = Json::object();  ///< the sign-in record
};

/// The project's `cli.prop`, else the built-in template.
std::string base_template(const runtime::LoopDeps& deps);
/// The template with `section` in its overlay slot (appended when it has none) and its other slots filled.
std::string render_with_section(std::string_view template_text, std::string_view section, std::string_view cwd);

/// Captures the conversation as a new branch and starts its worker. Returns the branch as it is then.
Json create_branch(std::string_view description, const Host& host, const Json& chat_history);
/// The worker's agent id; empty when there is no current agent or the spawn was refused.
std::string start_worker(const std::string& branch_id, const Host& host, std::string_view feedback = {});
/// Waits for the worker, then settles a branch that it left without a draft, and says so on the host's console.
void watch_worker(const std::string& branch_id, const std::string& worker_id, const std::string& root,
                  const Host& host = {}, Seconds timeout = Seconds(1800));

struct TestStart {
  Outcome outcome;
  Event finished;  ///< set once the run has been recorded or has failed; unset when refused
};
/// Fixes both prompts now and runs the cases on a thread of its own.
TestStart start_test(const std::string& patch_id, const Host& host);

struct Verdict {
  bool baseline_passed = false;
  bool candidate_passed = false;
  std::string reason;
};
/// The judge's JSON, alone or inside prose or a code fence. Throws ValueError.
Verdict parse_verdict(std::string_view reply);

}  // namespace qorvane::labs::prompt_lab
