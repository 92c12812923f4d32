#include "memory/evidence/item.hpp"

#include "base/hash.hpp"
#include "base/regex.hpp"

namespace qorvane::memory {
namespace {

constexpr size_t sha_digits = 12;
constexpr size_t end_bytes = 1024 * 1024;

std::optional<std::string> hashed_content(const Path& path) {
  const auto stamp = file_stamp(path);
  if (!stamp || stamp->size <= MAX_FULL_HASH_BYTES) return try_read_bytes(path);
  const auto head = try_read_bytes(path, end_bytes);
  const auto tail = read_tail(path, end_bytes);
  if (!head || !tail) return std::nullopt;
  return *head + *tail + std::to_string(stamp->size);
}

}  // namespace

std::string content_hash(const Path& path) {
  const auto content = hashed_content(path);
  return content ? sha256_hex(*content).substr(0, sha_digits) : "";
}

EvidenceItem evidence_for(const Path& path, std::optional<LineRange> lines) {
  return {.path = absolute_path(path), .sha = content_hash(path), .lines = lines};
}

std::string format_evidence(const Evidence& evidence) {
  Strings pieces;
  for (const auto& [path, sha, lines] : evidence) {
    // A line break in a file's name would add keys to the front matter.
    if (path.empty() || sha.empty() || contains_any(path.native(), {"\n", "\r"})) continue;
    pieces.push_back(path.native() + "@" + sha + (lines ? fmt::format(":{}-{}", lines->start, lines->end) : ""));
  }
  return join(pieces, ";");
}

Evidence parse_evidence(std::string_view text) {
  static const Regex form(R"((.+?)@([0-9a-f]{6,64})(?::(\d+)-(\d+))?)");
  Evidence evidence;
  if (text.empty()) return evidence;
  for (const std::string& piece : split(text, ";")) {
    const auto match = form.full_match(trim_view(piece));
    if (!match) continue;
    const LineRange lines{parse_int(match->view(3)).value_or(0), parse_int(match->view(4)).value_or(0)};
    evidence.push_back({.path = match->str(1), .sha = match->str(2)});
    if (lines.start > 0 && lines.end > 0) evidence.back().lines = lines;
  }
  return evidence;
}

Json to_json(const Evidence& evidence) {
  Json items = Json::array();
  for (const auto& [path, sha, lines] : evidence) {
    Json item = Json::object({{"path", path.native()}, {"sha", sha}});
    if (lines) item.set("start", lines->start).set("end", lines->end);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace qorvane::memory
