/*
 * Builds the JSON records that tell a parent how a child ended. child_report covers a loop that
 * gave a result and assembles its record in steps, where later ones read fields that earlier ones
 * have set. Children that were refused, never started or crashed get a shorter record through
 * short_report, directly or by way of crash_report. child_diagnostic instead reads the outcome
 * from the child's own record, under the registry lock. Long texts and lists are mostly cut by
 * shared helpers that leave a note of what was dropped.
 */
#include "agents/children/report.hpp"

#include "agents/lifecycle.hpp"
#include "base/lists.hpp"
#include "base/utf8.hpp"
#include "runtime/registry_lock.hpp"

namespace qorvane::agents {
namespace {

using runtime::AgentInfo;
using runtime::AgentStatus;
using runtime::guarded;

constexpr size_t most_outputs = 20;
constexpr size_t output_limit = 2000;
constexpr size_t message_limit = 600;
constexpr size_t most_contract_gaps = 6;
constexpr const char* retry_policy = "parent_decides";

Json first_outputs(const Json& outputs, const std::function<Json(const Json&)>& shorten) {
  Json kept = Json::object();
  for (const auto& [name, value] : outputs.members()) {
    // Reached only when there is one member too many: 23 outputs give 20 and `_omitted_outputs` 3,
    // while exactly 20 give no such entry.
    if (kept.size() == most_outputs) return kept.set("_omitted_outputs", outputs.size() - most_outputs);
    kept.set(name, shorten(value));
  }
  return kept;
}

Json capability_gaps(const AgentInfo& child, size_t count = 10) {
  return only_first(guarded(child.state)->get("_capability_gaps").items(), count);
}

void add_capability_gaps(Json& record, const AgentInfo& child) {
  const Json gaps = capability_gaps(child);
  // The field stays absent rather than empty, because child_report takes its presence as a reason
  // to escalate.
  if (gaps.empty()) return;
  Strings tools;
  for (const Json& gap : gaps.items()) {
    if (gap["tool"].truthy()) tools.push_back(gap["tool"].text());
  }
  record.set("capability_gaps", gaps).set("needed_tools", unique_items(tools));
}

Json failure(std::string_view kind, const std::string& message) {
  return Json::object({{"kind", kind}, {"message", message}});
}

// The order decides when several things went wrong: an abort hides a failed turn, and a failed
// turn hides a rejected contract. An empty result means that there is no failure to report.
std::string_view failure_kind_of(const ChildEnd& end) {
  if (end.status == AgentStatus::aborted) return "aborted";
  if (!end.turn.success()) return to_string(end.turn.exit_reason);
  return end.verdict && !end.verdict->ok() ? "contract_rejected" : "";
}

Json execution_of(const AgentInfo& child, const ChildEnd& end) {
  const engine::TurnResult& turn = end.turn;
  Json execution = Json::object({{"success", turn.success()},
                                 {"reason", to_string(turn.exit_reason)},
                                 {"turn_status", to_string(turn.turn_status())},
                                 {"task_status", to_string(turn.task_status())},
                                 {"completion_source", to_string(turn.completion_source)},
                                 {"finish_reason", to_string(turn.exit_reason)},
                                 {"completion_tokens", guarded(child.usage_tokens)},
                                 {"silent_fail_count", guarded(child.state)->integer("_silent_fail_count")}});
  if (!end.error.empty()) execution.set("message", end.error);
  return execution;
}

void add_verdict(Json& report, const Verdict& verdict) {
  Strings gaps = verdict.gaps;
  keep_first(gaps, most_contract_gaps);
  for (std::string& gap : gaps) gap = bounded_parent_text(gap, 400);
  // Set at the top level only for a rejected contract, where escalation looks for its blocker. The
  // `contract` entry is there for every verdict, passed or not.
  if (!verdict.ok()) report.set("gaps", gaps);
  report.set("contract", Json::object({{"ok", verdict.ok()}, {"checked", verdict.checked}, {"gaps", gaps}}));
}

// Needs a report that already holds its contract and capability gaps. The blocker is the error,
// else the first contract gap, else the reason of the first capability gap.
Json escalation(const Json& report, const std::string& error, const std::string& summary) {
  const std::string blocker =
      or_default(error, report["gaps"][0].str_or(report["capability_gaps"][0]["reason"].text()));
  return Json::object({{"blocker", bounded_parent_text(blocker, message_limit)},
                       {"needed_capabilities", report["needed_tools"].strings()},
                       {"attempted", summary},
                       {"question", "How should this child task proceed?"},
                       {"options", Strings{"accept_partial", "revise_or_follow_up", "re_spawn", "stop"}}});
}

/// The report of a child whose loop gave no result.
Json short_report(const std::string& from, const std::string& role, const std::string& error, std::string_view kind,
                  const std::string& message) {
  return Json::object({{"from", from},
                       {"kind", "child-error"},
                       {"status", kind == "aborted" ? "aborted" : "error"},
                       {"role", or_default(role, "general")},
                       {"error", error},
                       {"failure_kind", kind},
                       {"failure", failure(kind, message)},
                       {"retry_policy", retry_policy}});
}

Json crash_report(const AgentInfo& child, const std::string& role, const std::string& error, const std::string& message,
                  const Json& gaps) {
  // `error` and `message` are separate so that a caller can keep the full error in one field and
  // pass a shortened one for `failure` and `execution`.
  Json report = short_report(child.id, role, error, "runtime_exception", message);
  report.set("execution", Json::object({{"success", false}, {"reason", "runtime_exception"}, {"message", message}}));
  if (!gaps.empty()) report.set("capability_gaps", gaps);
  return report;
}

}  // namespace

std::string bounded_parent_text(std::string_view text, size_t limit) {
  std::string whole = trim(text);
  // Counted in characters, not bytes, so that the cut does not split a UTF-8 sequence.
  const size_t length = char_count(whole);
  if (length <= limit) return whole;
  const size_t head = std::max<size_t>(1, limit * 7 / 10);
  // The 32 characters are set aside for the omission line. With a limit of 1500 the head gets 1050
  // and the tail 418, so a text of 2000 loses 532 and the result still fits. Limits too small for
  // that keep a tail of one character.
  const size_t tail = limit > head + 32 ? limit - head - 32 : 1;
  return fmt::format("{}\n… [{} chars omitted] …\n{}", first_chars(whole, head), length - head - tail,
                     last_chars(whole, tail));
}

Json bounded_parent_outputs(const Json& outputs) {
  return first_outputs(outputs, [](const Json& value) -> Json {
    if (value.is_string()) return bounded_parent_text(value.str(), output_limit);
    const std::string text = value.dump();
    if (char_count(text) <= output_limit) return value;
    // A cut through dumped JSON would no longer parse, so the value becomes an object that says so
    // and carries the preview as text. Readers must expect this change of type.
    return Json::object({{"_truncated", true}, {"preview", bounded_parent_text(text, output_limit)}});
  });
}

Json child_report(const AgentInfo& child, const std::string& role, const ChildEnd& end) {
  Json report = Json::object({{"from", child.id},
                              {"kind", end.status == AgentStatus::done ? "child-done" : "child-error"},
                              {"status", to_string(end.status)},
                              {"stage", guarded(child.stage)},
                              {"role", or_default(role, "general")},
                              {"execution", execution_of(child, end)}});
  const std::string_view kind = failure_kind_of(end);
  if (!kind.empty())
    report.set("failure", failure(kind, or_default(end.error, to_string(end.status)))).set("failure_kind", kind);
  if (end.status == AgentStatus::error) report.set("error", end.error);
  // Added whatever the status, so that a failed or aborted child still hands over what it had
  // submitted.
  if (const Json outputs = guarded(child.submitted); !outputs.empty())
    report.set("outputs", bounded_parent_outputs(outputs));
  if (end.verdict) add_verdict(report, *end.verdict);
  add_capability_gaps(report, child);

  const std::string summary = bounded_parent_text(or_default(trim(end.reply), or_default(end.error, "(no reply)")));
  // Must come after the verdict and the capability gaps, which it reads from the report. A child
  // that succeeded but lacked a capability is escalated too.
  if (!kind.empty() || report.has("capability_gaps")) report.set("escalation", escalation(report, end.error, summary));
  return report.set("retry_policy", retry_policy).set("summary", summary);
}

Json depth_refusal_report(const std::string& role) {
  // No child exists at this point, so the report comes from "scheduler" instead of a child's id.
  return short_report("scheduler", role, "Cannot spawn: maximum agent depth (3) reached.", "spawn_denied",
                      "maximum agent depth reached");
}

Json isolation_failure_report(const AgentInfo& child, const std::string& role, const std::string& error) {
  Json report = crash_report(child, role, error, error, capability_gaps(child, 20));
  // Only the top-level field goes; the nested `failure` still has its kind, "runtime_exception".
  report.erase("failure_kind");
  return report;
}

Json not_started_report(const AgentInfo& child, const std::string& role, const std::string& start_error) {
  const std::string error = or_default(start_error, cancelled_while_queued);
  // The empty `start_error` selects both the default text and the kind "aborted", which
  // short_report also turns into the status.
  return short_report(child.id, role, error, start_error.empty() ? "aborted" : "runtime_exception", error);
}

Json exception_report(const AgentInfo& child, const std::string& role, const std::string& error) {
  return crash_report(child, role, error, bounded_parent_text(error, message_limit), capability_gaps(child))
      .set("summary", bounded_parent_text(guarded(child.last_reply)));
}

Json child_diagnostic(const runtime::AgentPtr& child) {
  if (!child) return Json::object();
  // Held to the end, so that status, error, outputs and verification all belong to the same
  // moment.
  const auto lock = runtime::lock_registry();
  const bool rejected = child->verification["ok"] == false;
  Json record = Json::object({{"status", to_string(child->status)}, {"stage", child->stage}});
  if (child->status == AgentStatus::aborted) {
    record.set("failure_kind", "aborted");
  } else if (rejected || !child->error.empty()) {
    // Unlike in failure_kind_of, a rejected contract goes before an error here, and other failures
    // share one kind instead of naming the exit reason.
    record.set("failure_kind", rejected ? "contract_rejected" : "execution_failed");
  }
  if (!child->error.empty()) record.set("error", first_chars(child->error, message_limit));
  if (!child->submitted.empty()) {
    record.set("outputs", first_outputs(child->submitted, [](const Json& value) -> Json {
                 if (char_count(value.str()) <= output_limit) return value;
                 // Keeps 1900 characters of a longer text, so one of 2001 loses 101; the marker
                 // gives no count.
                 return first_chars(value.str(), 1400) + "\n… [output truncated] …\n" + last_chars(value.str(), 500);
               }));
  }
  if (rejected) record.set("contract_gaps", only_first(child->verification["gaps"].items(), most_contract_gaps));
  add_capability_gaps(record, *child);
  return record.set("retry_policy", retry_policy);
}

}  // namespace qorvane::agents
