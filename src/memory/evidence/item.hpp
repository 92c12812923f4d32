#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"

/// The source files that a memory or a learned skill cites.
namespace qorvane::memory {

/// Larger files are fingerprinted by their two ends and their size.
inline constexpr int64_t MAX_FULL_HASH_BYTES = 8 * 1024 * 1024;

/// Counted from 1, both ends included.
struct LineRange {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const LineRange&) const = default;
};

struct EvidenceItem {
  Path path;
  std::string sha;  ///< always of the whole file
  std::optional<LineRange> lines;
  bool operator==(const EvidenceItem&) const = default;
};
using Evidence = std::vector<EvidenceItem>;

/// Twelve hex digits; empty for a file that is missing or unreadable. Content is compared, not
/// times, because a checkout touches files that did not change.
std::string content_hash(const Path& path);
/// Cites the file as it is now.
EvidenceItem evidence_for(const Path& path, std::optional<LineRange> lines = {});

/// `path@sha[:start-end]`, joined by ";". Items without a path or a fingerprint are dropped.
std::string format_evidence(const Evidence& evidence);
/// Drops what it cannot read.
Evidence parse_evidence(std::string_view text);
Json to_json(const Evidence& evidence);

}  // namespace qorvane::memory
