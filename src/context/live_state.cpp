/*
 * Builds the text that tells the model where its work stands, as a run of tagged blocks in a fixed
 * order. `build_user_message` puts the task first when it is wanted, then `orientation`, the
 * terminal, conversation and memory parts, and `surroundings` with the clock time last. The
 * helpers return plain text and `block` drops a blank body, so a helper says "nothing to report"
 * by returning an empty string. The plan and the retask context are read under `best_effort`, so a
 * failure there costs that part and not the whole message.
 */
#include "context/live_state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/lists.hpp"
#include "base/utf8.hpp"
#include "context/history.hpp"
#include "context/terminal_history.hpp"
#include "runtime/loop_warnings.hpp"
#include "runtime/session_id.hpp"
#include "tools/catalog/wire.hpp"
#include "tools/pager/pager.hpp"
#include "work/retask.hpp"
#include "work/revisions.hpp"
#include "work/tasks.hpp"

namespace qorvane::context {
namespace {

using runtime::AgentState;

constexpr size_t max_stale_file_warnings = 5;
constexpr size_t max_files_seen = 15;

/// Nothing for a blank body.
std::string block(std::string_view name, std::string_view body) {
  // The blank test comes before the tags are added, so a body of mere spaces leaves no empty pair
  // of tags behind.
  return is_blank(body) ? "" : fmt::format("\n<{0}>\n{1}\n</{0}>\n", name, body);
}

/// For text that brings its own tags.
std::string paragraph(const std::string& text) { return text.empty() ? text : "\n" + text + "\n"; }

// Joins three sources in a fixed order: loops found in the terminal history, the caller's own
// lines, then stale files. With no line at all the result is empty, and the bullet prefix is added
// only after that test, so the block disappears.
std::string warnings(const AgentState& state, const Strings& given) {
  Strings lines =
      state.read([](const Json& record) { return runtime::detect_loop_warnings(record["terminalHistory"]); });
  lines.insert(lines.end(), given.begin(), given.end());
  Strings stale = state.read(tools::stale_files);
  // The cap applies to stale files alone, before they join the other lines: eight stale files give
  // five warnings, while loop warnings and the caller's lines are all kept.
  keep_first(stale, max_stale_file_warnings);
  for (const std::string& path : stale) {
    // Only the last path component is shown, so two stale files of the same name in different
    // directories give identical lines.
    lines.push_back(fmt::format("`{}` changed since you read it - re-read before anchoring an edit on your copy",
                                Path(path).filename().native()));
  }
  return lines.empty() ? "" : "  - " + join(lines, "\n  - ");
}

std::string delegated_work(const std::string& open_branches) {
  // The advice about finishing makes sense only beside open branches, so without a summary of them
  // it must not appear either.
  if (open_branches.empty()) return {};
  return open_branches +
         "\nYou cannot finish your own task while a branch is open: collect what you need, stop what you do not, then "
         "finish.";
}

std::string files_seen(const AgentState& state) {
  const Strings files = state.get("_files_seen").strings();
  // With no files the result is just the two spaces of indent, which `block` treats as blank.
  // Otherwise the last fifteen entries of the list are shown, so of twenty the first five are left
  // out.
  return "  " + join(last_items(files, max_files_seen), ", ");
}

/// A work graph that cannot be read must not stop every turn in its project.
std::string approved_plan(const AgentState& state) {
  std::string text;
  // `text` is declared outside the lambda and assigned only once the call has returned, so a throw
  // leaves it empty and the turn goes on without a plan.
  best_effort("add the approved plan",
              [&] { text = paragraph(work::approved_plan_context(current_dir(), state.text("_session_id"))); });
  return text;
}

std::string open_tasks(const AgentState& state) {
  const work::TaskScope scope{.cwd = runtime::task_directory(state),
                              .session_id = state.text("_session_id"),
                              .owner_agent_id = state.text("_agent_id")};
  std::string text = block("active_tasks", work::get_active_tasks_snapshot(scope));
  // The retask text is appended in a guarded step of its own, so a failure in it leaves the
  // snapshot already in `text` as it was. It goes through `paragraph` because it brings its own
  // tags.
  best_effort("add the task list", [&] { text += paragraph(work::retask::context_block(scope.cwd)); });
  return text;
}

std::string user_terminal(const AgentState& state) {
  const Json commands = state.get("_direct_commands");
  if (commands.items().empty()) return {};
  Strings lines = {"Since your last turn the user ran these commands directly in term0:"};
  for (const Json& entry : commands.items()) {
    // A missing exit code becomes -1, and negative codes are not printed: 0 gives "(exit 0)",
    // while a command without a code shows only its command line.
    const int64_t code = entry["returncode"].as_int(-1);
    lines.push_back("  $ " + entry["command"].str() + (code >= 0 ? fmt::format("  (exit {})", code) : ""));
  }
  lines.emplace_back(
      state.get("_direct_commands_readable").as_bool(true)
          ? "Their output is not in this conversation; read it with terminal.read name=\"term0\" (a long "
            "buffer returns its tail plus a resume_cursor for the rest) when the request may refer to it."
          : "Their output is not in this conversation.");
  return join(lines, "\n");
}

/// What the agent is after, and how far it has come.
std::string orientation(const AgentState& state, const LiveStateInput& input) {
  const std::string objective = trim(state.text("objective"));
  const size_t commands = state.read([](const Json& record) { return record["terminalHistory"].size(); });
  // An objective that equals the task, both trimmed, is dropped because it would only repeat it.
  // `loop` counts from 0, so `loop` 0 with `max_loops` 8 reads "step 1/8".
  return block("objective", objective == trim_view(input.task) ? "" : objective) + approved_plan(state) +
         block("progress",
               fmt::format("step {}/{} — {} command(s) executed so far", input.loop + 1, input.max_loops, commands)) +
         block("warnings", warnings(state, input.warnings)) +
         block("delegated_work", delegated_work(input.open_branches)) + block("files_seen", files_seen(state)) +
         open_tasks(state);
}

std::string surroundings(const VolatileContext& facts) {
  const auto labelled = [](const char* label, const std::string& value) {
    return is_blank(value) ? "" : label + trim(value);
  };
  // Each fact becomes its own block and vanishes when blank, but the time is written on every
  // call, so two results for the same state can differ.
  return block("plan_mode", trim(facts.plan_mode)) + block("user_correction", trim(facts.repair_note)) +
         block("inbox", trim(facts.inbox)) + block("sub_agent_results", trim(facts.parallel_results)) +
         block("relevant_memory", trim(facts.memory_highlight)) +
         block("relevant_skills", trim(facts.skill_highlight)) +
         block("environment_now",
               join_present({labelled("CWD: ", facts.cwd), labelled("Children: ", facts.children)}, "\n")) +
         block("now", format_local("%Y-%m-%d %H:%M:%S (local)"));
}

// The ranges are the CJK unified ideographs, their Extension A and the compatibility ideographs.
bool is_han(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF);
}
// Hiragana and Katakana are neighbouring Unicode blocks, so one range covers both.
bool is_kana(char32_t c) { return c >= 0x3040 && c <= 0x30FF; }
bool is_hangul(char32_t c) { return (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF); }

}  // namespace

std::string build_user_message(const AgentState& state, const LiveStateInput& input) {
  std::string text;
  // With a thread the task is already among its messages, so it is written here only when the
  // caller asks for it again.
  if (!input.thread_mode || input.restate_task) text = fmt::format("<task>\n{}\n</task>\n", input.task);
  // What the harness says names tools as the model calls them; the task and the conversation stay as written.
  text += tools::rewrite_tool_refs(orientation(state, input));
  if (!input.thread_mode) {
    text += fmt::format("\n<recent_terminal_output>\n{}\n</recent_terminal_output>\n", build_terminal_section(state));
    text += block("conversation", build_conversation_section(input.history));
  }
  text += block("session_memory", tools::rewrite_tool_refs(build_memory_section(state.text("shortTermMemory"),
                                                                                input.history, input.history_counts)));
  // Unlike the optional blocks, this one stays when there is nothing to list: an empty snapshot is
  // shown as "(none)".
  text += block("sub_terminals", or_default(input.terminals, "(none)"));
  text += block("user_terminal", tools::rewrite_tool_refs(user_terminal(state)));
  return text + surroundings(input.facts);
}

std::string detect_lang(std::string_view text) {
  // The ranges above are code points, so the UTF-8 bytes must be decoded before they are compared.
  // A single matching character decides, and text with no match, empty text included, gives "EN".
  const std::u32string chars = to_utf32(text);
  if (std::ranges::any_of(chars, is_han)) return "ZH";
  if (std::ranges::any_of(chars, is_kana)) return "JA";
  return std::ranges::any_of(chars, is_hangul) ? "KO" : "EN";
}

}  // namespace qorvane::context
