#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

/// Small trees of two-way questions. The intent pass walks them, and the guidance along the path it
/// reports is pinned into the system prompt.
namespace qorvane::agents::supervision {

inline constexpr size_t max_tree_depth = 8;

/// Whom a tree is shown to.
struct TreeReader {
  std::string id;
  std::string name;

  /// Whether a comma-separated setting holds the id, the name or "*".
  bool is_enabled_by(std::string_view setting) const;
  /// Whether the id or the name is among the entries, in any case.
  bool is_among(const Strings& entries) const;
};

struct TreeNode {
  std::string label;
  std::string choice;  ///< what choosing this node means
  std::string guidance;
  std::string question;  ///< empty for a leaf
  Strings children;      ///< two ids; none for a leaf
  Strings applies_to;    ///< empty: everybody

  bool is_offered_to(const TreeReader& reader) const { return applies_to.empty() || reader.is_among(applies_to); }
};
using TreePath = std::vector<TreeNode>;

class DecisionTree {
 public:
  /// Takes whatever a user wrote. A tree without a root asks nothing and has no paths.
  explicit DecisionTree(const Json& document);

  /// The questions, with the instruction to report the walk as `field`; empty when there are none.
  std::string render_questions(const TreeReader& reader, std::string_view field) const;
  /// The nodes that the reported ids reach below the root, up to the first wrong step.
  TreePath walk(const Strings& reported, const TreeReader& reader) const;

 private:
  void list_questions(const TreeNode& node, size_t depth, const TreeReader& reader, Strings& lines) const;

  std::string root_;
  std::map<std::string, TreeNode> nodes_;
};

bool is_node_id(std::string_view text);
/// "Refactor → Restructure in place".
std::string path_label(const TreePath& path);
/// The system prompt's section; empty for an empty path.
std::string render_path(const TreePath& path, std::string_view tag);

/// What kind of job a request is: the user's `branches.json`, or the shipped tree when that cannot be read.
DecisionTree load_task_tree();
/// Whether a request divides into parts. Built in, because its guidance names tools.
const DecisionTree& decomposition_tree();
/// Gives the user the shipped task tree to edit, unless the file exists. Throws OsError.
void write_default_tree();

}  // namespace qorvane::agents::supervision
