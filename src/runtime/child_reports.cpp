/*
 * Writes the child-help, child-done and child-error messages of an inbox as one section of text
 * for the parent's model. Each kind has its own writer, which opens with the sender in brackets
 * and cuts long questions, summaries and errors to a fixed length, so that one child can't fill
 * the parent's context. Entries keep the order of the inbox.
 */
#include "runtime/child_reports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "base/lists.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane::runtime {
namespace {

std::string join_first(const Json& list, size_t count, std::string_view separator) {
  Strings texts;
  for (const Json& item : first_items(list.items(), count)) texts.push_back(item.text());
  return join(texts, separator);
}

std::string help_entry(const Json& message) {
  std::string entry = fmt::format("[{}] ⚠ needs a decision from you\nquestion: {}", message["from"].str_or("unknown"),
                                  first_chars(message["question"].text(), 400));
  if (message["blocker"].truthy()) entry += "\nblocked by: " + first_chars(message["blocker"].text(), 300);
  if (message["needed_capabilities"].truthy()) {
    entry += "\ntools it would need: " + join_first(message["needed_capabilities"], 8, ", ");
  }
  if (message["options"].truthy()) entry += "\noptions it sees: " + join_first(message["options"], 6, " | ");
  // The sender's id is written into the call itself, so the model can copy it as it stands.
  return entry +
         fmt::format(
             "\nIt is WAITING. Answer with agent_answer(agent_id='{}', decision=..., guidance=...) — it resumes "
             "with everything it already worked out. Ignoring this wastes the rest of its budget.",
             message["from"].str());
}

/// A report that replaces an earlier one says so first.
std::string with_note(const Json& message, std::string entry) {
  if (!message["note"].truthy()) return entry;
  // The note goes in at the first line break, just below the heading: "[a] ✓ done\nText" with the
  // note "N" becomes "[a] ✓ done\nN\nText". An entry of a single line gets it at the end.
  const size_t head = entry.find('\n');
  return entry.insert(head == std::string::npos ? entry.size() : head, "\n" + first_chars(message["note"].text(), 300));
}

std::string done_entry(const Json& message) {
  return with_note(message,
                   fmt::format("[{}] ✓ {}\n{}", message["from"].str_or("unknown"), message["status"].str_or("unknown"),
                               first_chars(message["summary"].str_or("(no summary)"), 500)));
}

std::string error_entry(const Json& message) {
  const std::string error = message["error"].str_or("(no error)");
  std::string entry =
      with_note(message, fmt::format("[{}] ✗ error: {}", message["from"].str_or("unknown"), first_chars(error, 300)));
  // The partial result is shown only when it adds something: blank text, the placeholder and a
  // summary that equals the error are left out. The comparison uses the whole error, not the 300
  // characters shown above.
  if (const std::string partial = trim(message["summary"].text()); !is_one_of(partial, {"", "(no reply)", error})) {
    entry += "\nwhat it had before failing:\n" + first_chars(partial, 500);
  }
  if (const Json& kind = message["failure"]["kind"]; kind.truthy()) entry += "\nfailure kind: " + kind.text();
  if (message["gaps"].truthy()) entry += "\ncontract gaps:";
  for (const Json& gap : first_items(message["gaps"].items(), 6)) entry += "\n- " + first_chars(gap.text(), 300);
  if (message["capability_gaps"].truthy()) entry += "\ncapability gaps:";
  for (const Json& gap : first_items(message["capability_gaps"].items(), 10)) {
    // A gap that names only the tool "x" and a reason "r" reads "- x (blocked): r".
    entry += fmt::format("\n- {} ({}): {}", gap["tool"].str_or("?"), gap["kind"].str_or("blocked"),
                         first_chars(gap["reason"].text(), 240));
  }
  if (message["outputs"].truthy()) entry += "\nsubmitted outputs: " + first_chars(message["outputs"].dump(), 500);
  return entry +
         "\nRuntime did not retry. As the parent, decide whether to accept the partial result, revise/follow up, "
         "re-spawn, or stop.";
}

}  // namespace

std::string format_parallel_results(const std::vector<Json>& inbox) {
  Strings entries;
  for (const Json& message : inbox) {
    const std::string& kind = message["kind"].str();
    // A message has one kind and so gives at most one entry. Other kinds give none and don't count
    // in the heading's number; an inbox with nothing else yields an empty string, without a
    // heading.
    if (kind == "child-help") entries.push_back(help_entry(message));
    if (kind == "child-done") entries.push_back(done_entry(message));
    if (kind == "child-error") entries.push_back(error_entry(message));
  }
  if (entries.empty()) return {};
  return fmt::format("## Sub-Agent Results ({} agent(s) reporting)\n\n{}", entries.size(),
                     join(entries, "\n\n---\n\n"));
}

}  // namespace qorvane::runtime
