/*
 * Puts an orchestration hint in front of the user's text when the wording of the task calls for
 * one. `prepare_input` clears the old plan and runs `steer`, which handles the "!" prefix,
 * continued tasks and the choice of strategy. For tasks that can be split, `decomposed_hint` asks
 * a model first, falls back to splitting by wording, and ends with a plain hint if neither yields
 * subtasks. A parallel split may also be left in `pending_plan`, which `take_pending_plan` must
 * collect on the same thread.
 */
#include "agents/supervision/auto_pilot.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agents/supervision/side_call.hpp"
#include "agents/supervision/task_shape.hpp"
#include "base/queue.hpp"
#include "base/thread.hpp"
#include "engine/seams.hpp"
#include "foundation/runtime_config.hpp"
#include "gateway/sign_in.hpp"
#include "tui/symbols.hpp"
#include "work/phases.hpp"

namespace qorvane::agents::supervision::auto_pilot {
namespace {

constexpr std::string_view tag = "[auto-pilot] ";

// Being thread-local, a plan is visible only to the thread that ran `prepare_input`; another
// thread finds its own, empty list.
thread_local Strings pending_plan;

void announce(const Options& options, std::string_view text) {
  options.deps->console->print_text(fmt::format("{}{}", tag, text), "dim");
}

/// Two or more subtasks, or none. However the model behaves, the wait ends with the time-out.
Strings ask_for_subtasks(const std::string& task, Strategy strategy, const Options& options) {
  const Event abandoned;
  // Set on every way out, including a time-out, so that a backend call nobody waits for any longer
  // is told to stop.
  const ScopeExit hang_up([abandoned] { abandoned.set(); });
  const int64_t max_tokens = foundation::config_int("auto_pilot_decompose_max_tokens");
  const gateway::ChatRequest request{
      .session = gateway::load_session().value_or(Json::object()),
      .message = task,
      .system_prompt = prompt_text("decompose_system",
                                   {{"kind", strategy == Strategy::parallel_hint ? "independent" : "sequential"}}),
      .current_path = current_dir(),
      .interrupt_event = abandoned,
      .tools_enabled = false,
      .max_tokens_override = max_tokens != 0 ? max_tokens : 500};

  // The queue is shared because the background call may finish after this function has returned;
  // its late reply then goes into a queue that still exists.
  const auto replies = std::make_shared<BlockingQueue<gateway::ChatResult>>();
  run_in_background("auto-pilot-decompose",
                    [replies, request, deps = options.deps] { replies->push(deps->call_backend(request)); });
  // Zero in the configuration means the default of 3 seconds, not an endless wait; the token limit
  // above treats zero the same way, as 500.
  const Seconds timeout = foundation::config_seconds("auto_pilot_decompose_timeout");
  const auto result = replies->pop(timeout != 0s ? timeout : 3s, options.interrupt);
  if (!result || result->error) return {};

  Strings subtasks;
  for (const std::string& entry : parse_subtask_json(result->reply)) {
    if (!is_blank(entry)) subtasks.push_back(trim(entry));
  }
  // A single subtask is no split. It counts as no answer, which sends `decomposed_hint` on to the
  // split by wording.
  return subtasks.size() >= 2 ? subtasks : Strings();
}

std::string numbered(const Strings& subtasks) {
  Strings lines;
  for (const std::string& subtask : subtasks) lines.push_back(fmt::format("  {}. {}", lines.size() + 1, subtask));
  return join(lines, "\n");
}

std::string plain_hint(Strategy strategy, const Options& options) {
  announce(options, strategies.name(strategy));
  return prompt_text(strategy == Strategy::monitor ? "monitor_hint" : strategies.name(strategy));
}

std::string decomposed_hint(const std::string& task, Strategy strategy, const Options& options) {
  Strings subtasks = ask_for_subtasks(task, strategy, options);
  const bool heuristic = subtasks.empty();
  if (heuristic) subtasks = split_by_wording(task, strategy);
  if (subtasks.empty()) return plain_hint(strategy, options);

  announce(options, fmt::format("{} {} {} subtasks{}", strategies.name(strategy), tui::symbols::BULLET, subtasks.size(),
                                heuristic ? " (heuristic)" : ""));
  const bool parallel = strategy == Strategy::parallel_hint;
  // The plan is kept only for independent subtasks, with the flag on and an engine hook there to
  // run it. The hint that lists the subtasks is returned in either case.
  if (parallel && foundation::config_flag("auto_pilot_auto_execute") && engine::seams().route_pending_plan) {
    pending_plan = subtasks;
    announce(options, fmt::format("auto-executing {} subtasks (parallel)", subtasks.size()));
  }
  return prompt_text(parallel ? "parallel_subtasks" : "pipeline_subtasks", {{"subtasks", numbered(subtasks)}});
}

std::string steer(const std::string& typed, const Options& options) {
  // Leading blanks don't hide the prefix: "  ! fix it" becomes "fix it". This check comes first,
  // so an override also wins over an earlier hint in the continued thread.
  if (const std::string text = trim_left(typed); text.starts_with('!')) {
    announce(options, "overridden by ! prefix - single agent mode");
    return trim_left(text.substr(1));
  }
  // A continued task keeps its first wording: split anew, it would enter the thread a second time.
  const std::string ending = "\n\n" + typed;
  for (const runtime::Message& message : options.continued) {
    const std::string& text = message.content().str();
    // The earlier input is recognised by the tag at its start and by the same typed text after a
    // blank line at its end, and is returned word for word.
    if (message.is_user() && text.starts_with(tag) && text.ends_with(ending)) return text;
  }
  const Strategy strategy = classify_task(typed, work::phases::get_active_workflow().has_value());
  // These two strategies add no hint. Of the rest, monitoring gets a fixed hint without a model
  // call, and the others go through `decomposed_hint`.
  if (strategy == Strategy::simple || strategy == Strategy::pipeline) return typed;
  return (strategy == Strategy::monitor ? plain_hint(strategy, options) : decomposed_hint(typed, strategy, options)) +
         ending;
}

}  // namespace

std::string prepare_input(const std::string& typed, const Options& options) {
  pending_plan.clear();
  std::string input = typed;
  if (foundation::config_flag("auto_pilot_enabled"))
    best_effort("steer the typed input", [&] { input = steer(typed, options); });
  return input;
}

Strings take_pending_plan() { return std::exchange(pending_plan, {}); }

}  // namespace qorvane::agents::supervision::auto_pilot
