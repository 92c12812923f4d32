#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "runtime/ui_hub.hpp"
#include "ui/agents_view/cells.hpp"

/// One agent's events as the Agents view shows them: events fold into blocks, and blocks into rows of an exact width,
/// wrapped here once so that the view never wraps again. Pure: the same events and width give the same rows.
namespace qorvane::ui::agents_view {

/// One terminal row.
struct Row {
  Fragments fragments;
  std::string text;    ///< what a selection copies
  std::string fill;    ///< the style of the rest of the row; empty for none
  std::string toggle;  ///< the key of the tool block that a click folds or unfolds; empty for none
  std::string anim;    ///< "", "tool" (a running tool's bullet blinks), "cursor" or "status"
  std::string block;   ///< the key of its block
};
using Rows = std::vector<Row>;

/// One thing that happened.
struct Block {
  std::string kind;  ///< user, assistant, tool, message, approval or notice
  std::string key;   ///< stable from one build to the next
  std::string title;
  std::string body;
  std::string status;
  std::string salient;
  std::optional<double> elapsed;
  std::string detail;
  double timestamp = 0;
};
using Blocks = std::vector<Block>;

inline constexpr int tool_error_preview_lines = 3;
inline constexpr int tool_expanded_lines = 400;

/// Inline Markdown: code, bold, italic, strike-through and links. `base` is the style of plain text.
Fragments inline_markdown(std::string_view text, std::string_view base = "");
/// Markdown, one source line at a time, behind the block's gutter.
Rows markdown_rows(std::string_view text, int width, const Fragments& first = {}, const Fragments& rest = {},
                   std::string_view base = "");

/// Events oldest first to blocks oldest first. `agent_id` tells outgoing messages from incoming ones.
Blocks build_blocks(const std::vector<runtime::UIEventPtr>& events, const std::string& agent_name,
                    const std::string& agent_id = {});
Rows render_block(const Block& block, int width, bool expanded = false);
/// One blank row between two blocks.
Rows render_rows(const Blocks& blocks, int width, const std::set<std::string>& expanded, bool expand_all = false);

/// Rows that others own: a transcript's rows without copying them.
using RowRefs = std::vector<const Row*>;

/// The rows of each block as last rendered, so that a reply that grows re-wraps only itself. Owned by the caller.
class BlockRowCache {
 public:
  /// As `render_rows`, taking unchanged blocks from the cache and forgetting blocks that are gone. The rows stay
  /// valid until the next call.
  const RowRefs& render(const Blocks& blocks, int width, const std::set<std::string>& expanded, bool expand_all);

 private:
  struct Entry {
    std::string signature;
    Rows rows;
    uint64_t generation = 0;
  };
  std::unordered_map<std::string, Entry> entries_;  ///< nodes stay put, so the references do
  std::deque<Rows> repeated_;                       ///< blocks whose key an earlier block of the same pass had
  RowRefs refs_;
  uint64_t generation_ = 0;
};

/// What the profile card shows; see the view's profile record.
struct Profile {
  std::string id;
  std::string name;
  std::string role;
  std::string role_label;
  std::string title;
  std::string description;
  std::string model;
  std::string provider;
  std::string model_source;
  std::optional<bool> model_available;
  bool checking = false;  ///< the model list is being fetched
  bool deployed = false;
  std::string deployment;
  std::string tools;
  std::string task;
  Strings tags;

  /// For a cache key: every field as text.
  std::string signature() const;
};

struct ProfileField {
  std::string label;
  Fragments value;
};
std::vector<ProfileField> profile_fields(const Profile& profile);
Rows profile_rows(const Profile& profile, int width);

/// A row of fragments and nothing else.
Row plain_row(Fragments fragments, std::string block = {});
/// Line ends made rows and control characters made visible, so that what is approved is what is shown.
Strings visible_lines(std::string_view text);

}  // namespace qorvane::ui::agents_view
