#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "foundation/budget_tree.hpp"

/// Makes tagged text fit a budget tree. The same input always gives the same bytes, so that a
/// compressed prompt stays in the provider's cache.
namespace qorvane::foundation::budget {

using Counter = std::function<Tokens(std::string_view)>;
/// Sizes by child name.
using Sizes = std::map<std::string, Tokens>;

/// Whether the block counts as over budget. Once it does, it stays so until it falls to
/// `budget * hysteresis`. `marks` is the agent state's `_budget_triggered`, and is updated.
bool triggered(Json& marks, std::string_view path, Tokens natural, Tokens budget, double hysteresis);

/// Shares a budget among children of `parent` in proportion; what one does not need goes to the
/// others. A name without a node, or whose node never shrinks, keeps its size. Floors always hold.
Sizes distribute(Tokens budget, const Sizes& naturals, const Node& parent);

/// One piece of a split text, as views into it.
struct Segment {
  std::string_view text;
  const Node* node = nullptr;  ///< null for plain text, which has no further parts
  std::string_view open_tag;
  std::string_view inner;
  std::string_view close_tag;
};
/// Cuts the text at the outermost closed elements that name a child of `node`.
std::vector<Segment> split(std::string_view text, const Node& node);

/// The text cut to the budget, with a note that says so.
std::string fit_text(std::string_view text, Tokens budget, Shrink shrink, const Counter& count,
                     std::string_view label = {});

/// One line of the budget report.
struct Row {
  std::string path;
  int depth = 1;
  Tokens natural = 0;
  /// The block as its parent counted it, whole: token counts of parts do not add up to the whole's.
  std::optional<Tokens> counted;
  Tokens allotted = 0;
  Tokens delivered = 0;
  bool triggered = false;
  Shrink shrink = Shrink::truncate;
  std::string original;
  std::string compressed;

  Json to_json() const;
};

struct FitOptions {
  int depth = 1;          ///< the node's level; tags below level 2 are removed
  Json* marks = nullptr;  ///< as for `triggered`
  double hysteresis = 0.9;
  Sizes extra;                       ///< children that have a size but no text here
  std::vector<Row>* rows = nullptr;  ///< gains one row a block, parents first
  bool enforce = true;
};
/// Leaves the blocks as they are while the node fits, and otherwise compresses them in proportion.
std::string fit(std::string_view text, const Node& node, Tokens budget, const Counter& count,
                const FitOptions& options = {});
/// Whether the extra child at `path` was given less than it holds.
bool ceded(const std::vector<Row>& rows, std::string_view path);

/// The keys in `keep`, and each other one whose cost still fits, in the order of `items`.
Strings fit_items(const std::vector<std::pair<std::string, Tokens>>& items, Tokens budget,
                  const std::set<std::string>& keep);

}  // namespace qorvane::foundation::budget
