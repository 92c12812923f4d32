/*
 * Converts a memory file between its text and a record. Parsing splits the front matter from the
 * body, reads indented keys into nested sections and lifts those under `metadata` to the top;
 * formatting writes the known keys in a fixed order, then the others. The scope methods fill in a
 * missing scope and decide from where a record is seen. The last step turns the texts into a typed
 * entry, or into none when a number or the scope cannot be read.
 */
#include "memory/memories/record.hpp"

#include "base/regex.hpp"
#include "base/utf8.hpp"

namespace qorvane::memory {
namespace {

constexpr size_t max_archive_reason_chars = 200;

/// The keys that have a fixed place in the file.
bool is_known_key(std::string_view key) {
  // This list and MemoryRecord::format must agree: a key listed here but not written there is lost
  // on the next save, and one written there but not listed comes out twice.
  return is_one_of(
      key, {"name", "description", "type", "metadata", "product", "scope", "scope_id", "importance", "created_at",
            "archived_at", "archived_reason", "evidence", "status", "stale_reason", "superseded_by"});
}

/// A key with no value opens a section, which holds the lines indented deeper than it.
Json parse_block(std::string_view block) {
  constexpr size_t max_depth = 16;
  Json meta = Json::object();
  // The sections still open, outermost first, with their indents. Only the innermost gains
  // members, so its growth moves none of the sections pointed to here.
  std::vector<std::pair<size_t, Json*>> open;
  for (const std::string_view line : line_views(block)) {
    if (!contains(line, ":")) continue;
    // The line holds a colon, so an indent is always found. Sections indented as deep or deeper
    // are closed next: after "metadata:", the line "  type: x" goes inside it, and an unindented
    // one goes back to the top.
    const size_t indent = line.find_first_not_of(" \t");
    while (!open.empty() && open.back().first >= indent) open.pop_back();
    const auto [key, rest] = split_once(line, ":");
    const std::string value = trim(trim(trim(rest), "\""), "'");
    Json& slot = (open.empty() ? meta : *open.back().second).slot(trim(key));
    // A repeated key replaces the earlier value. Past 16 open sections a new one is stored but not
    // opened, so its lines land in the section around it.
    slot = value.empty() ? Json::object() : Json(value);
    if (value.empty() && open.size() < max_depth) open.emplace_back(indent, &slot);
  }
  // A copy, because setting keys in `meta` while walking a part of it could upset the loop. A key
  // already at the top wins over the nested one.
  const Json nested = meta["metadata"];
  for (const auto& [key, value] : nested.members()) {
    if (!meta.has(key)) meta.set(key, value);
  }
  return meta;
}

void add_open_key(Strings& lines, const std::string& key, const Json& value, const std::string& indent = {}) {
  // The parser reads one key per line, so line breaks in a value must go. A section has an empty
  // text and gives just "key: ", with its members indented below.
  lines.push_back(fmt::format("{}{}: {}", indent, key, collapse_spaces(value.str())));
  for (const auto& [inner, text] : value.members()) add_open_key(lines, inner, text, indent + "  ");
}

}  // namespace

MemoryRecord MemoryRecord::parse(std::string_view text, const Path& path) {
  static const Regex opening(R"(---[^\S\n]*\n)");
  const auto first = opening.match(text);
  // The search starts at the line break that ends the opening line, to notice a closing line right
  // after it. In "---\n---\ntext" it finds 3, which is less than 4, and the whole text becomes the
  // body; starting at 4 could take a later rule in the body for the closing line.
  const size_t end = first ? text.find("\n---", first->end() - 1) : std::string_view::npos;
  if (end == std::string_view::npos || end < first->end()) return {.body = std::string(text), .path = path};
  return {.meta = parse_block(text.substr(first->end(), end - first->end())),
          .body = trim(text.substr(end + 4)),
          .path = path};
}

std::string MemoryRecord::format() const {
  Strings lines{"---", "name: " + collapse_spaces(field("name")),
                "description: " + collapse_spaces(field("description"))};
  const auto add = [&](std::string_view key, std::string_view value) {
    if (!value.empty()) lines.push_back(fmt::format("{}: {}", key, value));
  };
  const auto add_prose = [&](std::string_view key, size_t limit = SIZE_MAX) {
    add(key, collapse_spaces(first_chars(field(key), limit)));
  };
  // The section line and its only member are written together, so an empty type leaves out both.
  add("metadata:\n  type", field("type"));
  for (const char* key : {"product", "scope", "scope_id"}) add_prose(key);
  for (const char* key : {"importance", "created_at", "archived_at"}) add(key, field(key));
  add_prose("archived_reason", max_archive_reason_chars);
  add("evidence", field("evidence"));
  // An active memory carries no status line.
  if (field("status") != to_string(Status::active)) add("status", field("status"));
  add_prose("stale_reason", max_stale_reason_chars);
  add("superseded_by", field("superseded_by"));
  for (const auto& [key, value] : meta.members()) {
    // Keys that start with an underscore are not written back.
    if (!key.starts_with('_') && !is_known_key(key)) add_open_key(lines, key, value);
  }
  return join(lines, "\n") + "\n---\n\n" + body;
}

void MemoryRecord::adopt_scope(const Viewpoint& here) {
  if (has_scope()) return;
  const Scope scope = default_scope(type());
  meta.set("product", product_name).set("scope", scope_names.name(scope)).set("scope_id", here.scope_id(scope));
  if (field("importance").empty()) meta.set("importance", format_double(default_importance));
}

bool MemoryRecord::visible_from(const Viewpoint& here) const {
  if (!has_scope()) return true;
  // A scope word that is not known hides the record from everywhere.
  const auto scope = scope_names.parse(field("scope"));
  return scope && field("scope_id") == here.scope_id(*scope);
}

std::optional<MemoryEntry> MemoryRecord::to_entry() const {
  const auto number = [&](std::string_view key, double fallback) {
    // An empty field takes the fallback, but text that is no number gives no value, and the whole
    // entry is then refused.
    return field(key).empty() ? fallback : parse_double(field(key));
  };
  const auto importance = number("importance", default_importance);
  // Zero stands for an unknown time and becomes no value below, so that eviction_score can fall
  // back to the file's time.
  const auto created_at = number("created_at", 0);
  const auto scope = scope_names.parse(field("scope"));
  if (!importance || !created_at || !scope) return std::nullopt;
  return MemoryEntry{.name = name(),
                     .description = field("description"),
                     .type = type(),
                     .scope = *scope,
                     .scope_id = field("scope_id"),
                     .importance = *importance,
                     .status = status(),
                     .evidence = parse_evidence(field("evidence")),
                     .stale_reason = field("stale_reason"),
                     .superseded_by = field("superseded_by"),
                     .path = path,
                     .created_at = *created_at == 0 ? std::nullopt : created_at,
                     .body = body};
}

}  // namespace qorvane::memory
