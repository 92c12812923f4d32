/*
 * Keeps a count of failures per tool and trimmed argument, fed by the rows of finished steps and
 * consulted before a call runs. A call that reaches the limit is either advised against or
 * refused; the policy, read anew at each question, decides which, so never both at once.
 */
#include "engine/failure_ledger.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "foundation/runtime_config.hpp"

namespace qorvane::engine {
namespace {

bool is_exempt(std::string_view tool) {
  return is_one_of(tool,
                   {"think", "time.now", "agent.tell", "agent.wait", "agent.spawn", "plan.submit", "plan.update",
                    "task.complete", "terminal.read", "terminal.wait", "shell.exec", "terminal.send", "terminal.exec"});
}

bool only_warns() { return foundation::config_text("repetition_policy") == "warn"; }

}  // namespace

// The limit is read once and holds for the ledger's whole life.
FailureLedger::FailureLedger() : limit_(static_cast<int>(foundation::config_int("deterministic_repeat_limit"))) {}

void FailureLedger::record(std::span<const CallRow> rows) {
  for (const CallRow& row : rows) {
    if (is_exempt(row.tool) || row.repeat_blocked) continue;
    // Trimmed in the same way as in `stuck`; otherwise a stray space would hide earlier failures.
    const Fingerprint fingerprint{row.tool, trim(row.command)};
    if (!row.failed()) {
      // One success forgets the count and the `warned` mark together, so a new run of failures can
      // warn again.
      entries_.erase(fingerprint);
      continue;
    }
    Entry& entry = entries_[fingerprint];
    ++entry.failures;
    entry.last_error = first_chars(row.output, 300);
  }
}

const FailureLedger::Entry* FailureLedger::stuck(const PreparedCall& call) const {
  // With a limit of 3, two failures still give null and the third makes the call stuck. Looking up
  // with `find` adds no entry for an unknown call.
  const auto found = entries_.find({call.name, trim(call.salient)});
  if (call.is_shell_flavored || found == entries_.end() || found->second.failures < limit_) return nullptr;
  return &found->second;
}

std::optional<std::string> FailureLedger::take_warning(const PreparedCall& call) {
  const Entry* entry = stuck(call);
  if (!entry || entry->warned || !only_warns()) return std::nullopt;
  // `stuck` gives read-only access, so the entry is looked up again to mark it.
  entries_.at({call.name, trim(call.salient)}).warned = true;
  return fmt::format(
      "Repeated failing call: `{}` on `{}` has already failed {} times. Monitoring remains advisory; change strategy "
      "instead of repeating it.",
      call.name, first_chars(call.salient, 100), entry->failures);
}

// Changes nothing in the ledger, so asking about a call ahead of its turn costs it no warning and
// adds no failure.
std::optional<FailureLedger::Block> FailureLedger::block(const PreparedCall& call) const {
  const Entry* entry = stuck(call);
  if (!entry || only_warns()) return std::nullopt;
  return Block{
      entry->failures,
      fmt::format(
          "BLOCKED: you have already called `{}` on `{}` {} times and it failed every time with the same "
          "deterministic error:\n{}\nRe-running it will fail identically. Stop repeating this call — either fix "
          "the underlying cause with a DIFFERENT action, or if this sub-goal is impossible, move on / call "
          "task_complete and report it.",
          call.name, first_chars(call.salient, 100), entry->failures,
          or_default(entry->last_error, "(no error text)"))};
}

}  // namespace qorvane::engine
