#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/json.hpp"
#include "memory/memories/entry.hpp"

namespace qorvane::memory {

inline constexpr std::string_view product_name = "qorvane_cli";

/// The content of one memory file: front matter and body. People edit these files, so the front
/// matter is open, and keys that mean nothing here survive a rewrite.
struct MemoryRecord {
  Json meta = Json::object();  ///< texts, and sections of texts
  std::string body;
  Path path;

  /// Never fails: what makes no sense gives fewer keys.
  static MemoryRecord parse(std::string_view text, const Path& path);
  std::string format() const;

  /// Empty for a missing key and for a section.
  const std::string& field(std::string_view key) const { return meta[key].str(); }
  std::string name() const { return meta["name"].str_or(path.stem().native()); }
  std::string type() const { return meta["type"].str_or(unknown_type); }
  Status status() const { return parse_status(field("status")); }

  bool has_scope() const { return !field("scope").empty() && !field("scope_id").empty(); }
  /// Gives a record from before there were scopes the default one of its type.
  void adopt_scope(const Viewpoint& here);
  /// A record without a scope is seen from everywhere, until it adopts one.
  bool visible_from(const Viewpoint& here) const;
  /// Without its times of use. No value when a field that must be a number is none.
  std::optional<MemoryEntry> to_entry() const;
};

}  // namespace qorvane::memory
