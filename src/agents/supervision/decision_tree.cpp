/*
 * Loads trees of two-way questions, shows them to a model as text, and checks the path of node ids
 * that it reports back. The `DecisionTree` constructor repairs the document so that every child id
 * it keeps can be looked up. `render_questions` and `walk` rely on that, and both hide nodes that
 * aren't offered to the reader. `render_path` turns the accepted path into the guidance block.
 */
#include "agents/supervision/decision_tree.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agents/supervision/side_call.hpp"
#include "base/data.hpp"
#include "base/lenient_json.hpp"
#include "base/lists.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "foundation/paths.hpp"

namespace qorvane::agents::supervision {
namespace {

constexpr std::string_view shipped_task_tree = "supervision/task_tree.json";
constexpr size_t max_guidance_chars = 6000;

Path tree_path() { return foundation::account_path(foundation::AccountPath::home) / "branches.json"; }

// Accepts the looser forms of a hand-written file: guidance as one text or as a list of lines, and
// readers as a list or as one string, so that "coder, tester" gives two entries. A node without a
// label is called by its id.
TreeNode read_node(const std::string& id, const Json& record) {
  const auto field = [](const std::string& text, size_t limit) { return first_chars(trim_view(text), limit); };
  const Json& guidance = record["guidance"];
  const Json& readers = record["applies_to"];
  return {.label = or_default(field(record["label"].text(), 60), id),
          .choice = field(record["choice"].text(), 200),
          .guidance = field(guidance.is_array() ? join(guidance.strings(), "\n") : guidance.text(), max_guidance_chars),
          .question = field(record["question"].text(), 400),
          .children = present_texts(as_list(record["children"])),
          .applies_to =
              readers.is_string() ? split_words(replace_all(readers.str(), ",", " ")) : present_texts(readers.items())};
}

}  // namespace

bool TreeReader::is_enabled_by(std::string_view setting) const {
  const Strings entries = split_list(setting);
  return has_item(entries, "*") || is_among(entries);
}

// An entry matches by id or by name, whatever its case. The "*" wildcard is understood only by
// `is_enabled_by`.
bool TreeReader::is_among(const Strings& entries) const {
  return std::ranges::any_of(entries, [this](const std::string& entry) {
    return is_one_of(case_fold(entry), {case_fold(id), case_fold(name)});
  });
}

DecisionTree::DecisionTree(const Json& document) : root_(trim(document["root"].text())) {
  for (const auto& [id, record] : document["nodes"].members()) {
    if (is_node_id(id) && record.is_object()) nodes_.emplace(id, read_node(id, record));
  }
  const auto exists = [this](const std::string& id) { return nodes_.contains(id); };
  // Needs a second pass because a child may be defined after its parent. A node keeps its question
  // only with exactly two children that both exist; otherwise it becomes a leaf but keeps its
  // label and guidance. No node is removed, so the checks don't depend on their order.
  for (auto& [id, node] : nodes_) {
    if (!node.question.empty() && node.children.size() == 2 && std::ranges::all_of(node.children, exists)) continue;
    node.question.clear();
    node.children.clear();
  }
}

std::string DecisionTree::render_questions(const TreeReader& reader, std::string_view field) const {
  Strings lines;
  // An unknown root gives no lines, and neither does a root that has become a leaf; both end in an
  // empty string.
  if (nodes_.contains(root_)) list_questions(nodes_.at(root_), 0, reader, lines);
  if (lines.empty()) return "";
  return prompt_text("tree_questions", {{"field", std::string(field)}, {"questions", join(lines, "\n")}});
}

void DecisionTree::list_questions(const TreeNode& node, size_t depth, const TreeReader& reader, Strings& lines) const {
  // The depth limit also ends the recursion when a child names one of its ancestors, which the
  // constructor doesn't rule out.
  if (depth > max_tree_depth || node.question.empty()) return;
  const std::string indent = repeat("  ", depth);
  lines.push_back(indent + "Q: " + node.question);
  for (const std::string& id : node.children) {
    const TreeNode& child = nodes_.at(id);
    // Skipping a child hides everything below it on this branch too.
    if (!child.is_offered_to(reader)) continue;
    lines.push_back(fmt::format("{}  -> \"{}\": {}", indent, id, or_default(child.choice, child.label)));
    list_questions(child, depth + 1, reader, lines);
  }
}

TreePath DecisionTree::walk(const Strings& reported, const TreeReader& reader) const {
  TreePath path;
  if (!nodes_.contains(root_)) return path;
  for (const std::string& id : reported) {
    const TreeNode& here = path.empty() ? nodes_.at(root_) : path.back();
    // Stops at the first id that doesn't fit and keeps what came before. If the second of three
    // ids is no child of the first, the path holds only the first. The root is never part of it:
    // the ids start with its children.
    if (path.size() == max_tree_depth || !has_item(here.children, id) || !nodes_.at(id).is_offered_to(reader)) break;
    path.push_back(nodes_.at(id));
  }
  return path;
}

bool is_node_id(std::string_view text) {
  // The whole text must match, so an empty id, one with blanks or one of 65 characters is refused.
  static const Regex rule("[A-Za-z0-9._-]{1,64}");
  return rule.full_match(text).has_value();
}

std::string path_label(const TreePath& path) {
  Strings labels;
  for (const TreeNode& node : path) labels.push_back(node.label);
  return join(labels, " → ");
}

std::string render_path(const TreePath& path, std::string_view tag) {
  if (path.empty()) return "";
  Strings guidance;
  for (const TreeNode& node : path) guidance.push_back(node.guidance);
  // A path whose nodes carry no guidance still gives a block, with a general sentence in it; only
  // an empty path gives nothing.
  return fmt::format(
      "<{0} path=\"{1}\">\n{2}\n</{0}>", tag, path_label(path),
      or_default(join_present(guidance, "\n\n"), "No further guidance for this path; work the way it implies."));
}

DecisionTree load_task_tree() {
  const auto text = try_read_bytes(tree_path());
  // The shipped tree stands in when the user's file can't be read or isn't valid UTF-8. The file
  // is read at each call, so edits count from the next load.
  if (!text || !is_valid_utf8(*text)) return DecisionTree(data_json(shipped_task_tree));
  return DecisionTree(Json::parse_or_null(*text));
}

const DecisionTree& decomposition_tree() {
  // Parsed on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const DecisionTree tree(data_json("supervision/decomposition_tree.json"));
  return tree;
}

void write_default_tree() {
  const Path path = tree_path();
  // An existing entry is left alone, which preserves the user's own edits. New files and
  // directories are open to their owner only.
  if (entry_exists(path)) return;
  make_dirs(path.parent_path(), 0700);
  write_atomic(path, data_text(shipped_task_tree), {.mode = 0600, .sync = false});
}

}  // namespace qorvane::agents::supervision
