/*
 * Moves memories between active, stale, superseded and archived by rewriting their metadata and
 * leaving the body alone. Status changes go through one helper that opens the record, sets the
 * fields and saves it, while archiving writes a copy elsewhere and then removes the live file. The
 * budget pass builds on archiving: it lists the live memories, sets the personal ones aside, ranks
 * the rest by a score that decays with disuse, and archives the lowest.
 */
#include "memory/memories/lifecycle.hpp"

#include <cmath>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/hash.hpp"
#include "base/regex.hpp"
#include "base/sort.hpp"
#include "memory/guarded_files.hpp"
#include "memory/memories/directory.hpp"
#include "memory/memories/store.hpp"

namespace qorvane::memory {
namespace {

constexpr int64_t default_budget = 150;
constexpr Seconds usage_half_life = std::chrono::days(60);
constexpr int max_revision = 99;

// Each call overwrites both the status and `stale_reason`, so an empty reason clears an earlier
// one. `other_fields` is merged last, into the same save.
Outcome change_status(std::string_view name, Status status, std::string_view reason, const Json& other_fields = {}) {
  return attempt([&] {
    MemoryRecord record = open_for_change(name);
    record.meta.set("status", to_string(status)).set("stale_reason", reason).merge(other_fields);
    save_record(record);
    return Outcome::success(record.path);
  });
}

}  // namespace

Outcome mark_stale(std::string_view name, std::string_view reason) {
  const auto record = read_memory(name);
  if (!record) return Outcome::failure(fmt::format("Memory '{}' not found", name));
  // change_status does not look at the present status and would overwrite this one, so the check
  // has to come first.
  if (record->status() == Status::superseded) return Outcome::failure(fmt::format("Memory '{}' is superseded", name));
  return change_status(name, Status::stale, reason);
}

Outcome clear_stale(std::string_view name, const std::optional<Evidence>& evidence) {
  return change_status(name, Status::active, "",
                       evidence ? Json::object({{"evidence", format_evidence(*evidence)}}) : Json());
}

Outcome supersede_memory(std::string_view name, std::string_view successor) {
  const std::string next = trim(successor);
  if (next.empty()) return Outcome::failure("successor name is required");
  if (next == trim(name)) return Outcome::failure("a memory cannot supersede itself");
  if (!read_memory(next)) return Outcome::failure(fmt::format("successor '{}' does not exist", next));
  return change_status(name, Status::superseded, "", Json::object({{"superseded_by", next}}));
}

Outcome retire_memory(std::string_view name, std::string_view reason) {
  // The reason is kept in `stale_reason`, and the empty `superseded_by` clears a successor named
  // earlier.
  return change_status(name, Status::superseded, reason, Json::object({{"superseded_by", ""}}));
}

std::string successor_name(std::string_view name) {
  static const Regex revision(R"(-\d+$)");
  // The old number is dropped first, so "notes-2" leads to "notes-3" and not to "notes-2-2".
  const std::string base = or_default(memory_slug(revision.replace(name, "")), "memory");
  const auto with_suffix = [&](const std::string& suffix) {
    // The base is cut to leave room for the hyphen and the suffix, so a long name still fits the
    // limit.
    return base.substr(0, max_memory_name_chars - suffix.size() - 1) + "-" + suffix;
  };
  for (int number = 2; number <= max_revision; ++number) {
    std::string candidate = with_suffix(std::to_string(number));
    if (!entry_exists(memory_dir() / (candidate + ".md"))) return candidate;
  }
  return with_suffix(random_hex(6));
}

std::vector<MemoryEntry> list_stale() {
  auto entries = list_memories();
  std::erase_if(entries, [](const MemoryEntry& entry) { return entry.status != Status::stale; });
  return entries;
}

Outcome archive_memory(std::string_view name, std::string_view reason) {
  return attempt([&] {
    MemoryRecord record = open_for_change(name);
    // These two fields go into the archived copy only; the live record is not saved with them.
    record.meta.set("archived_at", format_double(round_to(unix_time(), 3))).set("archived_reason", reason);
    const Path copy = archive_dir() / record.path.filename();
    // The copy is written before the live file is removed, so a write that throws leaves the
    // memory where it was.
    write_guarded(copy, record.format());
    remove_record(record.path);
    return Outcome::success(copy);
  });
}

size_t archived_count() { return std::ranges::count(list_dir(archive_dir()), Path(".md"), &Path::extension); }

int64_t memory_budget() {
  static const int64_t budget = parse_int(env::get("QORVANE_MEMORY_BUDGET")).value_or(default_budget);
  return budget;
}

double eviction_score(const MemoryEntry& entry, double now) {
  const double since = entry.last_used > 0 ? entry.last_used : entry.created_at.value_or(entry.mtime);
  // Importance 1, last used 60 days ago, 3 uses: 1 × 0.5 × (1 + ln 4) ≈ 1.19. A time of use in the
  // future counts as now.
  const double recency = std::pow(0.5, Seconds(std::max(0.0, now - since)) / usage_half_life);
  return entry.importance * recency * (1 + std::log1p(static_cast<double>(entry.uses)));
}

std::vector<MemoryEntry> enforce_budget(const BudgetPass& pass) {
  auto entries = list_memories();
  const int64_t visible = std::ssize(entries);
  std::erase_if(entries, [](const MemoryEntry& entry) { return is_personal_type(entry.type); });
  const int64_t personal = visible - std::ssize(entries);
  // Personal memories count towards the limit but cannot be archived, so once they fill it alone
  // nothing is done. This also keeps the resize below from growing the list: 160 visible, 20
  // personal and a limit of 150 leave 140 candidates, of which the 10 weakest are kept.
  if (visible <= pass.limit || personal >= pass.limit) return {};

  const double now = unix_time();
  stable_sort_by(entries, [&](const MemoryEntry& entry) { return eviction_score(entry, now); });
  entries.resize(static_cast<size_t>(visible - pass.limit));
  if (pass.dry_run) return entries;
  const std::string reason = fmt::format("over budget ({} > {}; {} protected)", visible, pass.limit, personal);
  // Entries whose archiving failed are dropped from the result. The file's stem is passed because
  // the name in the front matter can differ from it.
  std::erase_if(entries, [&](const MemoryEntry& entry) { return !archive_memory(entry.path.stem().native(), reason); });
  return entries;
}

}  // namespace qorvane::memory
