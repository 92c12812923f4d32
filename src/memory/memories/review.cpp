/*
 * Shows a model each stale memory beside the present text of the files it cites, and acts on the
 * verdict. The pass reconciles the store, then goes through the stale memories from the oldest
 * file on. For each, what cannot be reviewed is skipped, fresh evidence is taken and the model is
 * asked. A valid memory becomes active with that evidence, an update writes a new revision that
 * supersedes the old one, and an invalid memory is retired. Errors while asking or applying come
 * back as outcomes.
 */
#include "memory/memories/review.hpp"

#include "base/data.hpp"
#include "base/lenient_json.hpp"
#include "base/sort.hpp"
#include "base/utf8.hpp"
#include "memory/evidence/staleness.hpp"
#include "memory/guarded_files.hpp"
#include "memory/memories/lifecycle.hpp"
#include "memory/memories/store.hpp"

namespace qorvane::memory {
namespace {

constexpr int64_t excerpt_lines = 120;
constexpr int64_t margin_lines = 30;
constexpr size_t excerpt_chars = 6000;
constexpr size_t body_chars = 4000;
constexpr size_t reason_chars = 200;
// The words a reply may use. The verdicts for skipped and failed reviews are not among them, so a
// model cannot choose those.
constexpr EnumNames<ReviewVerdict, 3> model_verdicts{{"valid", "update", "invalid"}};

std::string excerpt(const EvidenceItem& item) {
  const auto text = read_text(item.path);
  if (!text) return fmt::format("--- {}\n(file is missing or unreadable)", item.path.native());
  const auto lines = line_views(*text, true);
  const int64_t count = std::ssize(lines);
  const LineRange cited = item.lines.value_or(LineRange{1, excerpt_lines});
  // A file that has shrunk below the cited region is shown by its end.
  const int64_t first = std::max<int64_t>(1, std::min(cited.start, count) - margin_lines);
  const int64_t last = std::min({count, std::min(cited.end, count) + margin_lines, first + excerpt_lines - 1});
  std::string window;
  for (int64_t line = first; line <= last; ++line) window += lines[static_cast<size_t>(line - 1)];
  return fmt::format("--- {} (lines {}-{} of {})\n{}", item.path.native(), first, last, count,
                     first_chars(window, excerpt_chars));
}

Json ask_reviewer(const MemoryEntry& entry, const MemoryRecord& record, const AskModel& ask) {
  Strings excerpts;
  std::ranges::transform(entry.evidence, std::back_inserter(excerpts), excerpt);
  const std::string reply =
      ask(data_prompt("prompts/memory/review.md"),
          fill(data_prompt("prompts/memory/review_request.md"), {{"name", entry.name},
                                                                 {"description", entry.description},
                                                                 {"body", first_chars(record.body, body_chars)},
                                                                 {"sources", join(excerpts, "\n\n")}}));
  return fenced_object(reply);
}

// The new revision keeps the type, scope and importance; only its name, texts and evidence are
// new.
Outcome write_successor(const MemoryEntry& entry, const Json& answer, const Evidence& evidence) {
  const MemoryDraft next{.name = successor_name(entry.name),
                         .type = entry.type,
                         .description = trim(answer["description"].str()),
                         .body = trim(answer["body"].str()),
                         .scope = entry.scope,
                         .importance = entry.importance,
                         .evidence = evidence};
  // Checked before anything is written, so an incomplete answer leaves the old memory stale and
  // unreplaced.
  if (next.description.empty() || next.body.empty()) {
    return Outcome::failure("reviewer chose 'update' without supplying the new text");
  }
  Outcome outcome = write_memory(next);
  // The order matters, because supersede_memory refuses a successor that does not exist yet. If
  // this second step fails, both memories remain and the old one keeps its status.
  if (outcome) outcome = supersede_memory(entry.name, next.name);
  return outcome ? Outcome::success(entry.name + " → " + next.name) : outcome;
}

Outcome apply_verdict(ReviewVerdict verdict, const MemoryEntry& entry, const Json& answer, const Evidence& evidence) {
  if (verdict == ReviewVerdict::update) return write_successor(entry, answer, evidence);
  const std::string reason = first_chars(answer["reason"].text(), reason_chars);
  // Becomes the `stale_reason` of a retired memory, so it is worded even when the model gave no
  // reason. A valid verdict does not use it.
  const std::string epitaph =
      reason.empty() ? "no longer true after the cited source changed" : "reviewed after source changed: " + reason;
  const Outcome outcome =
      verdict == ReviewVerdict::valid ? clear_stale(entry.name, evidence) : retire_memory(entry.name, epitaph);
  return {outcome.ok, or_default(reason, outcome.message)};
}

}  // namespace

ReviewOutcome review_one(const MemoryEntry& entry, const AskModel& ask) {
  const auto left_stale = [&](ReviewVerdict verdict, std::string detail) {
    return ReviewOutcome{.name = entry.name, .verdict = verdict, .detail = std::move(detail)};
  };
  // Read again because the entry comes from a list made earlier, and the memory may have gone
  // since.
  const auto record = read_memory(entry.name);
  if (!record) return left_stale(ReviewVerdict::skipped, "memory disappeared");
  if (entry.evidence.empty()) return left_stale(ReviewVerdict::skipped, "no evidence to review against");
  // One private file rules out the whole memory, before any excerpt is read for the model.
  if (!std::ranges::all_of(entry.evidence, may_read, &EvidenceItem::path)) {
    return left_stale(ReviewVerdict::skipped, "a cited file is private");
  }
  try {
    // Taken before asking, so that an edit made meanwhile is not vouched for unseen.
    Evidence reviewed;
    for (const EvidenceItem& item : entry.evidence) reviewed.push_back(evidence_for(item.path, item.lines));
    const Json answer = ask_reviewer(entry, *record, ask);
    // Case and surrounding spaces do not matter, so " Valid" is accepted.
    const auto verdict = model_verdicts.parse(to_lower(trim(answer["verdict"].str())));
    if (!verdict) return left_stale(ReviewVerdict::error, "reviewer returned no usable verdict");
    const Outcome outcome = apply_verdict(*verdict, entry, answer, reviewed);
    // The verdict is reported even when acting on it failed; `applied` tells the two apart.
    return {.name = entry.name, .verdict = *verdict, .applied = outcome.ok, .detail = outcome.message};
  } catch (const std::exception& error) {
    return left_stale(ReviewVerdict::error, describe(error));
  }
}

std::vector<ReviewOutcome> review_stale(const AskModel& ask, size_t limit) {
  // Done before listing, so that the list reflects the statuses it leaves behind.
  best_effort("reconcile the memories", reconcile);
  auto stale = list_stale();
  stable_sort_by(stale, &MemoryEntry::mtime);
  std::vector<ReviewOutcome> outcomes;
  for (auto entry = stale.begin(); entry != stale.end() && limit > 0; ++entry) {
    outcomes.push_back(review_one(*entry, ask));
    // One that cannot be reviewed stays the oldest, and would hold its place in every pass.
    if (outcomes.back().verdict != ReviewVerdict::skipped) --limit;
  }
  return outcomes;
}

}  // namespace qorvane::memory
