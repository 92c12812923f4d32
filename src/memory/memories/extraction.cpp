#include "memory/memories/extraction.hpp"

#include <atomic>
#include <ranges>

#include "base/data.hpp"
#include "base/lenient_json.hpp"
#include "base/utf8.hpp"
#include "gateway/embeddings.hpp"
#include "memory/guarded_files.hpp"
#include "memory/memories/directory.hpp"
#include "runtime/aux_call.hpp"
#include "ui/inbox.hpp"

namespace qorvane::memory {
namespace {

namespace embeddings = gateway::embeddings;

constexpr size_t max_proposals = 6;
constexpr double merge_cosine = 0.5;
constexpr size_t max_cited_paths = 3;
constexpr size_t max_path_chars = 400;
constexpr int64_t max_cited_bytes = 4'000'000;
constexpr size_t default_description_chars = 60;

Evidence proposal_evidence(const Json& value, const Path& cwd) {
  const Json::Array entries = value.is_string() ? Json::Array{value} : value.items();
  Evidence evidence;
  for (const Json& entry : entries | std::views::take(max_cited_paths)) {
    const std::string name = trim(trim(entry.str()), "`\"'");
    if (name.empty() || char_count(name) > max_path_chars) continue;
    const Path written = absolute_path(name, cwd);
    const auto stamp = file_stamp(written);
    if (!stamp || stamp->size > max_cited_bytes || !may_read(written)) continue;
    if (EvidenceItem item = evidence_for(real_path(written)); !item.sha.empty()) evidence.push_back(std::move(item));
  }
  return evidence;
}

/// "api_keys" and "api-keys" are one name.
std::string without_separators(std::string_view name) {
  std::string letters = memory_slug(name);
  std::erase_if(letters, [](char c) { return c == '-' || c == '_'; });
  return letters;
}

bool is_name_taken(std::string_view name) {
  const std::string wanted = without_separators(name);
  return std::ranges::any_of(visible_memories()->entries,
                             [&](const MemoryEntry& entry) { return without_separators(entry.name) == wanted; });
}

/// The memory of the same type that says nearly the same, if there is one.
std::optional<MemoryEntry> near_duplicate(const MemoryDraft& proposal, const Json& session) {
  const auto entries = list_memories(proposal.type);
  if (entries.empty()) return std::nullopt;
  Strings texts{proposal.description + "\n" + proposal.body};
  for (const MemoryEntry& entry : entries) texts.push_back(entry.description + "\n" + entry.body);
  const auto vectors = embeddings::embed(texts, session);
  if (!vectors || vectors->size() != texts.size()) return std::nullopt;
  std::vector<double> cosines;
  for (const auto& vector : *vectors | std::views::drop(1))
    cosines.push_back(embeddings::cosine(vectors->front(), vector));
  const auto nearest = std::ranges::max_element(cosines);
  if (*nearest < merge_cosine) return std::nullopt;
  return entries[static_cast<size_t>(nearest - cosines.begin())];
}

/// Loses nothing when the model gives no usable answer: the new body then goes below the old one.
MemoryDraft merge(const MemoryEntry& old, const MemoryDraft& proposal, const AskModel& ask) {
  const std::string request =
      fill(data_prompt("prompts/memory/merge_request.md"), {{"old_description", old.description},
                                                            {"old_body", old.body},
                                                            {"description", proposal.description},
                                                            {"body", proposal.body}});
  Json answer;
  best_effort("merge two memories",
              [&] { answer = json_between(ask(data_prompt("prompts/memory/merge.md"), request), '{', '}'); });
  MemoryDraft merged{.name = old.name,
                     .type = proposal.type,
                     .description = or_default(old.description, proposal.description),
                     .body = trim(answer["body"].str()),
                     .scope = old.scope,
                     .importance = std::max(old.importance, proposal.importance),
                     .evidence = proposal.evidence};
  if (merged.body.empty()) {
    merged.body = contains(old.body, proposal.body) ? old.body : trim(old.body + "\n\n" + proposal.body);
  } else {
    merged.description = or_default(trim(answer["description"].str()), merged.description);
  }
  return merged;
}

void warn_if_merge_unavailable() {
  static std::atomic<bool> warned = false;
  const auto state = embeddings::degraded();
  if ((!state.degraded && embeddings::available()) || warned.exchange(true)) return;
  ui::inbox().post({.key = "memory-dedup",
                    .title = "Memory de-duplication is degraded",
                    .body = "The embedding endpoint is unreachable, so new memories can only be matched against "
                            "existing ones by exact name. Near-duplicates will accumulate until it is back." +
                            (state.last_error.empty() ? "" : " Last error: " + state.last_error),
                    .action = "/memory to review, or check the embedding provider"});
}

std::vector<MemoryDraft> ask_for_proposals(std::string_view conversation, const AskModel& ask, const Path& cwd) {
  const std::string source = first_chars(conversation, static_cast<size_t>(runtime::aux_source_chars("mem_extract")));
  const std::string request = fill(data_prompt("prompts/memory/extract_request.md"), {{"conversation", source}});
  return parse_proposals(ask(data_prompt("prompts/memory/extract.md"), request), cwd);
}

}  // namespace

std::vector<MemoryDraft> parse_proposals(std::string_view reply, const Path& cwd) {
  const Json items = json_between(reply, '[', ']');
  std::vector<MemoryDraft> proposals;
  for (const Json& item : items.items()) {
    const std::string body = trim(item["body"].text());
    MemoryDraft draft{
        .name = memory_slug(item["name"].text()),
        .type = to_lower(trim(item["type"].str())),
        .description = or_default(trim(item["description"].text()), first_chars(body, default_description_chars)),
        .body = body,
        .overwrite = false,
        .importance = std::clamp(item["importance"].to_double().value_or(default_importance), 0.0, 1.0)};
    if (find_memory_type(draft.type) == nullptr || draft.name.empty() || body.empty()) continue;
    draft.evidence = proposal_evidence(item["evidence"], cwd);
    proposals.push_back(std::move(draft));
  }
  return proposals;
}

Strings extract_and_store(std::string_view conversation, const AskModel& ask, const Json& session, const Path& cwd) {
  std::vector<MemoryDraft> proposals;
  best_effort("ask for memory proposals", [&] { proposals = ask_for_proposals(conversation, ask, cwd); });
  if (!proposals.empty()) warn_if_merge_unavailable();
  Strings written;
  for (const MemoryDraft& proposal : proposals | std::views::take(max_proposals)) {
    best_effort("keep a memory proposal", [&] {
      const auto twin = near_duplicate(proposal, session);
      if (!twin && is_name_taken(proposal.name)) return;
      const MemoryDraft draft = twin ? merge(*twin, proposal, ask) : proposal;
      if (write_memory(draft)) written.push_back(draft.name);
    });
  }
  return written;
}

}  // namespace qorvane::memory
