/*
 * Turns stored memories into the text a prompt carries: a general summary by type, and a block of
 * those that fit a query. The block takes its hits from recall, which asks the gateway for a
 * ranking and falls back to a word search when there is none or `local_only` is set. The memories
 * printed in a block are then counted as used. Results are cached against the store snapshot or
 * its version, so a changed store is worked out afresh.
 */
#include "memory/memories/recall.hpp"

#include <ranges>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/lists.hpp"
#include "base/locked.hpp"
#include "base/sort.hpp"
#include "base/utf8.hpp"
#include "gateway/embeddings.hpp"
#include "memory/memories/lifecycle.hpp"
#include "memory/memories/usage.hpp"
#include "memory/recent_results.hpp"

namespace qorvane::memory {
namespace {

constexpr size_t summaries_per_type = 5;
constexpr size_t max_candidates = 180;
constexpr size_t max_hits_in_budget = 24;
constexpr size_t max_counted_uses = 4096;
constexpr size_t counted_query_chars = 120;

std::vector<const MemoryEntry*> addresses_of(const std::vector<MemoryEntry>& entries) {
  std::vector<const MemoryEntry*> addresses;
  for (const MemoryEntry& entry : entries) addresses.push_back(&entry);
  return addresses;
}

// `entries` is taken by value because it is filtered and sorted here. A memory whose type is not
// in the table shows up in no section.
std::string summary_section(const MemoryType& type, std::vector<const MemoryEntry*> entries) {
  std::erase_if(entries, [&](const MemoryEntry* entry) { return entry->type != type.name; });
  if (entries.empty()) return {};
  stable_sort_by(
      entries, [](const MemoryEntry* entry) { return std::pair(entry->importance, entry->mtime); }, std::greater());
  std::string section = fmt::format("[{}] ({})", type.heading, type.label);
  for (const MemoryEntry* entry : entries | std::views::take(summaries_per_type)) {
    section += fmt::format("\n  {} [{}] — {}", entry->name, scope_label(entry->scope),
                           or_default(trim(entry->description), "(no summary)"));
    if (entry->status == Status::stale) {
      section += " [STALE — source changed since this was written; re-check before relying on it]";
    }
  }
  return section;
}

std::optional<std::vector<MemoryHit>> rank_by_gateway(std::string_view query, std::vector<const MemoryEntry*> entries,
                                                      const RecallOptions& options) {
  // Only a larger set is cut, and then by importance, so beyond 180 memories the least important
  // never reach the gateway however well they match.
  if (entries.size() > max_candidates) {
    stable_sort_by(entries, &MemoryEntry::importance, std::greater());
    entries.resize(max_candidates);
  }
  std::vector<gateway::embeddings::Candidate> candidates;
  for (const MemoryEntry* entry : entries) {
    candidates.push_back({entry->name, trim(fmt::format("{}\n{}\n{}", entry->name, entry->description, entry->body))});
  }
  const auto ranking = gateway::embeddings::rank(query, candidates, static_cast<int>(options.k), options.session);
  // No value sends recall to the word search. An empty ranking is a valid answer and does not.
  if (!ranking) return std::nullopt;
  std::vector<MemoryHit> hits;
  for (const auto& [name, score] : *ranking) {
    // The ranking carries names only, so each is looked up again; one that matches no candidate is
    // dropped.
    const auto found = std::ranges::find(entries, name, &MemoryEntry::name);
    if (found != entries.end()) hits.push_back({**found, round_to(score, 4)});
  }
  return hits;
}

/// Matching words dominate; among equals, what has been of use comes first.
std::vector<MemoryHit> rank_by_words(std::string_view query, size_t k) {
  // More hits are fetched than asked for, since the new score can lift one from below the cut.
  // With k = 5, 24 are fetched and scored again, and recall keeps the first 5.
  auto hits = search_memories(query, {}, static_cast<int64_t>(std::max(k, max_hits_in_budget)));
  const double now = unix_time();
  // A memory of importance 1, used just now for the first time, gains 2 × (1 + ln 2) ≈ 3.39
  // points.
  for (MemoryHit& hit : hits) hit.score = round_to(hit.score + 2 * eviction_score(hit.entry, now), 3);
  stable_sort_by(hits, &MemoryHit::score, std::greater());
  return hits;
}

std::string hit_line(const MemoryEntry& entry) {
  const bool stale = entry.status == Status::stale;
  return trim_right(fmt::format("- [{}] ({}) {}{}", entry.name, entry.type, trim(entry.description),
                                stale ? " [STALE — cited source changed; verify before relying on it]" : ""));
}

void record_use(std::string_view query, Strings names) {
  static Locked<std::set<std::pair<std::string, std::string>>> counted;
  // Queries that agree in their first 120 characters count as the same task.
  const std::string task = first_chars(query, counted_query_chars);
  std::erase_if(names, [&](const std::string& name) {
    // The lookup and the insertion share one lock, so two threads cannot both count the same pair.
    const auto pairs = counted.lock();
    if (pairs->contains({task, name})) return true;
    // Clearing the full set bounds its size, at the price that an earlier pair may be counted once
    // more.
    if (pairs->size() >= max_counted_uses) pairs->clear();
    pairs->emplace(task, name);
    return false;
  });
  touch(names, UseKind::recall);
}

std::string memory_context(const StoreSnapshot& store) {
  Strings sections;
  for (const MemoryType& type : MEMORY_TYPES) sections.push_back(summary_section(type, addresses_of(store.entries)));
  const std::string summary = join_present(sections, "\n\n");
  if (summary.empty()) return "(no persistent memories)";
  return summary +
         "\n\n(Only summaries are shown. Use the mem.read tool with a memory's name to load its full content when "
         "needed.)";
}

std::string new_block(std::string_view query, const RecallOptions& options) {
  const size_t always_shown = std::max<size_t>(options.k, 1);
  RecallOptions wanted = options;
  // With a budget the block may grow past `k`, so more hits are needed: k = 5 asks for 24, which
  // is then the most lines it can have.
  wanted.k = options.budget_chars > 0 ? std::max(always_shown, max_hits_in_budget) : always_shown;

  std::string block = "★ Most relevant memories for the current task (summaries; use mem.read for full text):";
  size_t used = char_count(block);
  Strings shown;
  for (const MemoryHit& hit : recall(query, wanted)) {
    const std::string line = "\n" + hit_line(hit.entry);
    used += char_count(line);
    // The first `always_shown` lines are printed whatever their size. After those, the first line
    // that goes over the budget ends the block, even if a later one would fit.
    if (shown.size() >= always_shown && used > options.budget_chars) break;
    block += line;
    shown.push_back(hit.entry.name);
  }
  if (shown.empty()) return {};
  record_use(query, std::move(shown));
  return block;
}

}  // namespace

std::string get_memory_context() {
  // A snapshot of the store is never changed, only replaced.
  static Locked<std::pair<std::shared_ptr<const StoreSnapshot>, std::string>> last;
  const auto store = visible_memories();
  // Comparing addresses is enough because `last` holds on to its snapshot, so a new one cannot
  // take the same address. The lock lasts for this statement only; two callers may both build the
  // text, with the same result.
  if (const auto known = last.lock(); known->first == store) return known->second;
  std::string text = memory_context(*store);
  last.set({store, text});
  return text;
}

std::vector<MemoryHit> recall(std::string_view query, const RecallOptions& options) {
  static RecentResults<std::vector<MemoryHit>> recent;
  const std::string_view task = trim_view(query);
  if (task.empty()) return {};
  const auto store = visible_memories();
  if (store->entries.empty()) return {};
  // `budget_chars` is left out of the key because it does not affect the hits.
  return recent.get(fmt::format("{} {} {} {}", store->version, options.k, options.local_only, sha1_hex(task)), [&] {
    auto hits = options.local_only ? std::nullopt : rank_by_gateway(task, addresses_of(store->entries), options);
    if (!hits) hits = rank_by_words(task, options.k);
    // The word search returns more than `k` hits, and a `k` of 0 still keeps one.
    keep_first(*hits, std::max<size_t>(options.k, 1));
    return std::move(*hits);
  });
}

std::string relevant_block(std::string_view query, const RecallOptions& options) {
  // The steps of a turn ask alike. Its memories were counted as used when the block was first made.
  static Locked<std::pair<std::string, std::string>> last;
  // The query comes last, so line breaks inside it cannot be taken for another field. The store
  // version makes a changed store miss.
  const std::string key = fmt::format("{}\n{} {} {}\n{}", visible_memories()->version, options.k, options.local_only,
                                      options.budget_chars, query);
  if (const auto known = last.lock(); known->first == key) return known->second;
  std::string block = new_block(query, options);
  last.set({key, block});
  return block;
}

}  // namespace qorvane::memory
