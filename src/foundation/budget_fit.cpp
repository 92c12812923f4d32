/*
 * Compresses the text of a budget node by recursion over the tree. A Fitting splits the text,
 * counts the parts, asks triggered whether the node is over, and has distribute set what the parts
 * may take; run then sends each child back through fit with its allotment. The marks object and
 * the row list are shared by the whole recursion, so the result depends on marks left by earlier
 * calls as well as on size.
 */
#include "foundation/budget_fit.hpp"

namespace qorvane::foundation::budget {
namespace {

constexpr int deepest_visible_tag = 2;
/// The name under which a node's plain text is counted; no child can have it.
const std::string plain_text;

Tokens total_of(const Sizes& sizes) {
  Tokens total = 0;
  for (const auto& [name, size] : sizes) total += size;
  return total;
}

/// One call of `fit`: a node, measured, and what each of its children may take.
class Fitting {
 public:
  Fitting(std::string_view text, const Node& node, Tokens budget, const Counter& count, const FitOptions& options)
      : text_(text), node_(node), budget_(budget), count_(count), options_(options), segments_(split(text, node)) {
    // Must come before the sums below, which read the sizes it fills in.
    measure();
    Json unkept_marks;
    Json& marks = options.marks ? *options.marks : unkept_marks;
    // With enforce off, triggered is not called, so the marks below a parent that fits stay as
    // they were.
    over_ = options.enforce && triggered(marks, node.path, total_of(naturals_), budget, options.hysteresis);
    budgets_ = over_ ? distribute(budget, naturals_, node) : naturals_;
  }

  std::string run() const {
    // The row is claimed before the children append theirs, which puts parents first. It is kept
    // as an index because growth of the vector can move its elements.
    const size_t row = options_.rows ? options_.rows->size() : 0;
    if (options_.rows) options_.rows->emplace_back();
    std::string out;
    for (const Segment& segment : segments_) out += segment.node ? render(segment) : std::string(segment.text);
    // Only a node without children is cut as a whole here. Otherwise render has cut the children
    // one by one, and the plain text between them stays.
    if (over_ && node_.children.empty()) out = fit_text(out, budget_, node_.shrink, count_, node_.path);
    if (options_.rows) report(row, out);
    return out;
  }

 private:
  void measure() {
    naturals_ = options_.extra;
    std::string plain;
    for (const Segment& segment : segments_) {
      if (segment.node) {
        naturals_[segment.node->name] += count_(segment.inner);
      } else {
        plain += segment.text;
      }
    }
    // Plain text has no node, so distribute takes its size off the budget before the children
    // share the rest.
    naturals_[plain_text] = count_(plain);
  }

  std::string render(const Segment& element) const {
    const Node& child = *element.node;
    const Tokens budget = budgets_.at(child.name);
    const FitOptions below{.depth = options_.depth + 1,
                           .marks = options_.marks,
                           .hysteresis = options_.hysteresis,
                           .rows = options_.rows,
                           .enforce = over_};
    const size_t row = options_.rows ? options_.rows->size() : 0;
    std::string body = fit(element.inner, child, budget, count_, below);
    // The nested fit has filled the row at this index with the sum of its parts. If the parts add
    // up to 103 tokens but the block counts 100 as a whole, natural is 103 and counted is 100.
    if (options_.rows && (*options_.rows)[row].natural != naturals_.at(child.name)) {
      (*options_.rows)[row].counted = naturals_.at(child.name);
    }
    // The nested fit can return more than the budget, since it keeps plain text and honours
    // minimums. The body is then cut as one text, and its row is brought up to date.
    if (over_ && count_(body) > budget) {
      body = fit_text(body, budget, child.shrink, count_, child.path);
      if (options_.rows) deliver((*options_.rows)[row], body);
    }
    if (below.depth > deepest_visible_tag || (body.empty() && child.shrink == Shrink::drop)) return body;
    return fmt::format("{}{}{}", element.open_tag, body, element.close_tag);
  }

  void deliver(Row& row, const std::string& sent) const {
    row.delivered = count_(sent);
    row.compressed = sent;
  }

  void report(size_t row, const std::string& sent) const {
    auto& rows = *options_.rows;
    const Tokens total = total_of(naturals_);
    rows[row] = {.path = node_.path,
                 .depth = options_.depth,
                 .natural = total,
                 .allotted = options_.enforce ? budget_ : total,
                 .triggered = over_,
                 .shrink = node_.shrink,
                 .original = std::string(text_)};
    deliver(rows[row], sent);
    // Extra children have no text to cut, so what they deliver is worked out from the sizes alone.
    for (const auto& [name, size] : options_.extra) {
      const Tokens allotted = over_ ? budgets_.at(name) : size;
      rows.push_back({.path = node_.path + "." + name,
                      .depth = options_.depth + 1,
                      .natural = size,
                      .allotted = allotted,
                      .delivered = std::min(size, allotted),
                      .triggered = allotted < size,
                      .shrink = Shrink::drop});
    }
  }

  std::string_view text_;
  const Node& node_;
  Tokens budget_;
  const Counter& count_;
  const FitOptions& options_;
  std::vector<Segment> segments_;
  Sizes naturals_;
  Sizes budgets_;
  bool over_ = false;
};

}  // namespace

bool triggered(Json& marks, std::string_view path, Tokens natural, Tokens budget, double hysteresis) {
  // With a budget of 1000 and a hysteresis of 0.9, release_at is 900: an unmarked block of 950 is
  // not over, a marked one still is, and at 900 the mark is erased.
  const auto release_at = static_cast<Tokens>(static_cast<double>(budget) * hysteresis);
  const bool over = natural > budget || (marks[path].truthy() && natural > release_at);
  if (over) {
    marks.set(path, true);
  } else if (marks.has(path)) {
    marks.erase(path);
  }
  return over;
}

// Works in rounds. With a budget of 100, equal shares, no minimums and sizes 10 and 200, both
// targets start at 50; the first child settles at 10, and the next round offers the remaining 90
// to the second.
Sizes distribute(Tokens budget, const Sizes& naturals, const Node& parent) {
  Sizes given = naturals;
  std::vector<const Node*> open;
  for (const auto& [name, natural] : naturals) {
    const Node* child = parent.child(name);
    if (child && child->shrink != Shrink::none) {
      open.push_back(child);
    } else {
      budget -= natural;
    }
  }

  // The tiny lower bound keeps the total above zero when all open children have a share of 0; they
  // then share equally.
  const auto weight = [](const Node* child) { return std::max(child->share, 1e-9); };
  for (size_t settled = 1; settled > 0;) {
    // Fixed sizes alone can exceed the budget. The remainder is then 0 and each open child falls
    // back to its minimum.
    const auto remainder = static_cast<double>(std::max<Tokens>(0, budget));
    double total_weight = 0;
    for (const Node* child : open) total_weight += weight(child);
    // Remainder and total weight stay fixed during a round, so the order of children does not
    // matter. The loop ends when a round settles nobody, and those still open keep that round's
    // target.
    settled = std::erase_if(open, [&](const Node* child) {
      const Tokens natural = naturals.at(child->name);
      const Tokens target = std::max(child->min_tokens, static_cast<Tokens>(remainder * weight(child) / total_weight));
      given[child->name] = std::min(natural, target);
      if (natural <= target) budget -= natural;
      return natural <= target;
    });
  }
  return given;
}

Json Row::to_json() const {
  Json row = Json::object({{"path", path},
                           {"depth", depth},
                           {"natural", natural},
                           {"allotted", allotted},
                           {"delivered", delivered},
                           {"triggered", triggered},
                           {"shrink", to_string(shrink)},
                           {"original", original},
                           {"compressed", compressed}});
  if (counted) row.set("counted", *counted);
  return row;
}

std::string fit(std::string_view text, const Node& node, Tokens budget, const Counter& count,
                const FitOptions& options) {
  return Fitting(text, node, budget, count, options).run();
}

bool ceded(const std::vector<Row>& rows, std::string_view path) {
  const auto row = std::ranges::find(rows, path, &Row::path);
  return row != rows.end() && row->delivered < row->natural;
}

// Kept items are paid for first, wherever they stand. With a budget of 100, a kept c of 40, and a,
// b, d of 50, 20, 10, a leaves 10, b is skipped and d still fits.
Strings fit_items(const std::vector<std::pair<std::string, Tokens>>& items, Tokens budget,
                  const std::set<std::string>& keep) {
  for (const auto& [key, cost] : items) {
    if (keep.contains(key)) budget -= cost;
  }
  Strings kept;
  for (const auto& [key, cost] : items) {
    if (!keep.contains(key)) {
      if (cost > budget) continue;
      budget -= cost;
    }
    kept.push_back(key);
  }
  return kept;
}

}  // namespace qorvane::foundation::budget
