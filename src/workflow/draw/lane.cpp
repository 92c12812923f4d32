/*
 * Draws a workflow tree as a column of steps, with agents as boxes around their bodies and
 * parallel members side by side. It works in two passes: `make` builds the elements and measures
 * each one after its children, then `paint` walks the same elements with those sizes and fills the
 * canvas. The canvas can be created only between the passes, when the total size is known. Edges,
 * node order and node records are stored in the first pass, rows, rectangles and hit regions in
 * the second. A change to a box's layout has to be made in both `measure` and `paint`.
 */
#include "workflow/draw/lane.hpp"

#include <memory>

#include "base/utf8.hpp"

namespace qorvane::workflow::draw {
namespace {

// Limits the task text alone. The icon and its space add 2 cells, so a task is at most 34 wide.
constexpr int task_width = 32;
constexpr int workflow_width = 34;
constexpr int min_inner = 10;
constexpr int member_gap = 2;

int length(std::string_view text) { return static_cast<int>(char_count(text)); }

/// «[in(a, b), out(c)]», with the parts that have names.
std::string io_summary(const Json& io) {
  Strings parts;
  for (const std::string_view kind : {"in", "out"}) {
    Strings names;
    for (const Json& param : io[kind].items()) {
      if (!param["name"].str().empty()) names.push_back(param["name"].str());
    }
    if (!names.empty()) parts.push_back(fmt::format("{}({})", kind, join(names, ", ")));
  }
  // No names at all gives an empty string rather than "[]", which lets `measure` leave out the
  // meta row.
  return parts.empty() ? "" : "[" + join(parts, ", ") + "]";
}

// Owns its children but only borrows `node` from the input tree. `rows` and `cols` cover the whole
// subtree, borders included; `head` and `meta` are filled for agents, `line` for the kinds drawn
// as a single line.
struct Element {
  std::string id, kind, status;
  int depth = 0;
  const Json* node = nullptr;
  std::vector<std::unique_ptr<Element>> children;
  std::string line, head, meta;
  int rows = 1, cols = 1;
};

// Good for one `build` call: the heads and counters pile up in the object and are not reset. The
// tree is held by reference and must outlive it.
class Lanes {
 public:
  explicit Lanes(const TreeInput& tree) : tree_(tree) {}

  GraphView build() {
    GraphView view;
    int number = 0;
    const Element* previous = nullptr;
    for (const Json& node : tree_.steps.items()) {
      const bool workflow = node["type"].str() == "workflow";
      // A workflow head gets an empty id and moves neither `number` nor `previous`. Steps
      // workflow, task, agent thus get ids "", "0" and "1", with an edge from "0" to "1".
      heads_.push_back(make(node, workflow ? "" : std::to_string(number), 0, view, previous));
      if (workflow) continue;
      ++number;
      previous = heads_.back().get();
    }
    // The counters are filled by `measure` during the loop above, so this test has to come after
    // it. A tree with nothing but workflow heads also counts as empty.
    if (tasks_ + agents_ + parallels_ == 0) {
      view.canvas = Canvas(78, 1);
      view.canvas.put(0, 2, "empty workflow", "class:dim");
      view.counts = "0 steps";
      return view;
    }
    int widest = 0, height = 1;
    for (const auto& head : heads_) {
      widest = std::max(widest, head->cols);
      height += head->rows;
    }
    // Adds one blank row between heads. Heads of 1 and 4 rows give 1 + 5 + 1 = 7: they take rows 0
    // and 2 to 5, and the last row stays blank.
    height += static_cast<int>(heads_.size()) - 1;
    view.canvas = Canvas(std::max(widest + 1, 78), height);
    int y = 0;
    for (const auto& head : heads_) {
      paint(*head, 0, y, view);
      y += head->rows + 1;
    }
    view.counts = fmt::format("{} tasks · {} agents{}", tasks_, agents_,
                              parallels_ > 0 ? fmt::format(" · {} parallel", parallels_) : "");
    return view;
  }

 private:
  const TreeInput& tree_;
  std::vector<std::unique_ptr<Element>> heads_;
  int tasks_ = 0, agents_ = 0, parallels_ = 0;

  void edge(GraphView& view, const std::string& from, const std::string& to) const {
    // The same record is filed under both ends, so the graph can be walked forwards and backwards.
    const Json record = Json::object({{"from", from}, {"to", to}});
    view.out_edges[from].push_back(record);
    view.in_edges[to].push_back(record);
  }

  /// Builds and measures an element and its children, recording the navigation edges in pre-order.
  std::unique_ptr<Element> make(const Json& node, std::string id, int depth, GraphView& view, const Element* previous) {
    auto element = std::make_unique<Element>();
    element->id = std::move(id);
    element->kind = node["type"].str();
    element->depth = depth;
    element->node = &node;
    const auto found = tree_.status.find(element->id);
    element->status = found == tree_.status.end() ? "pending" : found->second;
    if (element->kind == "workflow") {
      element->line = truncate(trim("@line " + io_summary(node["io"])), workflow_width);
      element->cols = std::max(1, length(element->line));
      // Leaves before the node is registered or measured, so a workflow line is drawn but cannot
      // be navigated to and is not counted.
      return element;
    }
    // Registered before the children are made, which keeps `node_order` in pre-order.
    view.node_order.push_back(element->id);
    view.nodes_by_id[element->id] = Json::object(
        {{"id", element->id}, {"kind", element->kind}, {"depth", depth}, {"node", node}, {"st", element->status}});
    if (previous) edge(view, previous->id, element->id);
    const Element* sibling = nullptr;
    for (size_t at = 0; at < node["body"].size(); ++at) {
      element->children.push_back(
          make(node["body"][at], fmt::format("{}.{}", element->id, at), depth + 1, view, sibling));
      // Only the body of an agent is chained from child to child. Members of a parallel block get
      // no edges between them; the block links to each of them below.
      if (element->kind == "agent") sibling = element->children.back().get();
    }
    // Added before the next sibling is made, so an agent's first outgoing edge leads into its body
    // and a later one to the step after it.
    if (element->kind == "agent" && !element->children.empty()) edge(view, element->id, element->children[0]->id);
    if (element->kind == "parallel") {
      for (const auto& member : element->children) edge(view, element->id, member->id);
    }
    // Must follow the loop over the children, since the size of a box is worked out from theirs.
    measure(*element);
    return element;
  }

  void measure(Element& e) {
    const Json& node = *e.node;
    if (e.kind == "task") {
      ++tasks_;
      e.line = truncate(node["text"].str(), task_width);
      e.cols = 2 + length(e.line);
    } else if (e.kind == "agent") {
      ++agents_;
      e.head = "#" + (node["name"].str().empty() ? e.id : node["name"].str()) + "#";
      if (node["model"].is_string() && !node["model"].str().empty()) e.head += "@" + node["model"].str();
      Strings meta;
      if (node["promptFile"].is_string() && !node["promptFile"].str().empty()) meta.push_back(node["promptFile"].str());
      if (const std::string io = io_summary(node["io"]); !io.empty()) meta.push_back(io);
      e.meta = join(meta, " · ");
      // The 2 extra cells are the spaces around the name in the top border.
      int inner = std::max(length(e.head) + 2, min_inner);
      if (!e.meta.empty()) inner = std::max(inner, length(e.meta) + 2);
      int body_rows = 0;
      for (const auto& child : e.children) {
        inner = std::max(inner, child->cols);
        body_rows += child->rows;
      }
      // A border and a space on each side make 4. The head "#ab#" needs 6, is raised to the
      // minimum of 10, and gives a box 14 wide.
      e.cols = inner + 4;
      // Two borders, an optional meta row and at least one body row, so an agent without a body is
      // 3 rows high.
      e.rows = 2 + (e.meta.empty() ? 0 : 1) + std::max(1, body_rows);
    } else if (e.kind == "parallel") {
      ++parallels_;
      int tallest = 1, cols = 0;
      for (const auto& member : e.children) {
        tallest = std::max(tallest, member->rows);
        cols += member->cols;
      }
      // Gaps stand only between members: widths 14 and 20 give 14 + 20 + 2 = 36.
      if (e.children.size() > 1) cols += member_gap * static_cast<int>(e.children.size() - 1);
      e.rows = 1 + tallest;
      e.cols = cols;
    } else {
      e.line = "<" + e.kind + ">";
      e.cols = length(e.line);
    }
  }

  void paint(const Element& e, int x, int y, GraphView& view) const {
    Canvas& canvas = view.canvas;
    if (e.kind == "workflow") {
      canvas.put_force(y, x, e.line, "class:dim");
      return;
    }
    // The row stored is the top one of the element, where its title or label is drawn.
    view.node_rows[e.id] = y;
    view.node_rects[e.id] = {y, x, e.cols, e.rows};
    if (e.kind == "task") {
      canvas.put_force(y, x, fmt::format("{} {}", status_icon(e.status), e.line), status_style(e.status));
      canvas.hit(y, x, x + e.cols - 1, e.id);
    } else if (e.kind == "agent") {
      const std::string border = "class:border." + e.status;
      // What remains of the top border after the corners, the head and its two spaces. For "#ab#"
      // in a box of 14 that is 14 - 2 - 6 = 6 dashes.
      const int fill = std::max(1, e.cols - 2 - (length(e.head) + 2));
      canvas.put_force(y, x, "┌ " + e.head + " " + repeat("─", fill) + "┐", border);
      canvas.put_force(y + e.rows - 1, x, "└" + repeat("─", e.cols - 2) + "┘", border);
      int row = y + 1;
      if (!e.meta.empty()) canvas.put_force(row++, x + 2, truncate(e.meta, e.cols - 5), "class:nfile");
      for (const auto& child : e.children) {
        paint(*child, x + 2, row, view);
        row += child->rows;
      }
      // The sides are drawn after the children and overwrite whatever those left in the two border
      // columns.
      for (int r = y + 1; r < y + e.rows - 1; ++r) {
        canvas.put_force(r, x, "│", border);
        canvas.put_force(r, x + e.cols - 1, "│", border);
      }
      // Only the top border answers for the agent, so the body rows stay free for the regions of
      // the children.
      canvas.hit(y, x, x + e.cols - 1, e.id);
    } else if (e.kind == "parallel") {
      const std::string label = "┄ // parallel //";
      canvas.put_force(y, x, label, "class:flow.label");
      canvas.hit(y, x, x + length(label) - 1, e.id);
      int column = x;
      for (const auto& member : e.children) {
        paint(*member, column, y + 1, view);
        // Must use the same gap as `measure`, or the members would no longer fit the measured
        // width. Widths 14 and 20 start at columns 0 and 16.
        column += member->cols + member_gap;
      }
    } else {
      canvas.put_force(y, x, e.line, "class:dim");
    }
  }
};

}  // namespace

// A fresh Lanes for each call keeps the counters at zero. The view refers to nodes by id and holds
// no Element pointers, so it can outlive the temporary.
GraphView build_lane_view(const TreeInput& tree) { return Lanes(tree).build(); }

std::string render_lane_plain(const TreeInput& tree, std::string_view title) {
  return render_body(build_lane_view(tree), title);
}

}  // namespace qorvane::workflow::draw
