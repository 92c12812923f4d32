#include "workflow/draw/metro.hpp"

#include <set>

#include "base/sort.hpp"
#include "base/utf8.hpp"
#include "workflow/zrn/grammar.hpp"

namespace qorvane::workflow::draw {
namespace {

constexpr int box_width = 26;
constexpr int box_height = 4;
constexpr int row_step = box_height + 1;
constexpr int main_column = 14;
constexpr int loop_rail = 1;
constexpr int min_width = 78;
constexpr int side_column = main_column + box_width + 6 + 6;
constexpr int rail = main_column + box_width + 9;
constexpr int connector = main_column + box_width / 2;

std::string plural(size_t n, std::string_view word) { return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s"); }

class Layout {
 public:
  explicit Layout(const GraphInput& graph) : graph_(graph) {
    for (const Json& node : graph.nodes.items()) {
      const std::string& id = node["id"].str();
      if (index_.contains(id)) continue;
      index_.emplace(id, ids_.size());
      ids_.push_back(id);
      records_.push_back(&node);
    }
    out_.resize(ids_.size());
    for (size_t e = 0; e < graph.edges.size(); ++e) {
      const auto from = index_.find(graph.edges[e]["from"].str());
      const auto to = index_.find(graph.edges[e]["to"].str());
      if (from == index_.end() || to == index_.end()) continue;
      edges_.push_back({e, from->second, to->second});
      out_[from->second].push_back(edges_.size() - 1);
    }
  }

  GraphView build() {
    GraphView view;
    for (const Json& node : graph_.nodes.items()) {
      view.node_order.push_back(node["id"].str());
      view.nodes_by_id.try_emplace(node["id"].str(), node);
    }
    for (const Json& edge : graph_.edges.items()) {
      view.out_edges[edge["from"].str()].push_back(edge);
      view.in_edges[edge["to"].str()].push_back(edge);
    }
    if (ids_.empty()) {
      view.canvas = Canvas(min_width, 1);
      view.canvas.put(0, 2, "empty graph", "class:dim");
      view.counts = "0 nodes";
      return view;
    }
    find_back_edges();
    view.counts = counts();
    view.schedule = schedule();
    const std::vector<size_t> line = main_line();
    place(line);
    view.canvas = Canvas(width_, height_);
    Canvas& canvas = view.canvas;
    for (const size_t n : line) view.mainline.push_back(ids_[n]);
    connectors(canvas, line);
    rails(canvas, line);
    loops(canvas);
    boxes(canvas, view);
    return view;
  }

 private:
  struct Edge {
    size_t record, from, to;
  };

  const GraphInput& graph_;
  std::map<std::string, size_t> index_;
  Strings ids_;
  std::vector<const Json*> records_;
  std::vector<Edge> edges_;
  std::vector<std::vector<size_t>> out_;
  std::vector<bool> back_;
  std::vector<int> top_, left_;
  int width_ = min_width, height_ = 1;

  const Json& record(const Edge& edge) const { return graph_.edges[edge.record]; }
  const Json& node_record(size_t n) const { return *records_[n]; }
  int middle(size_t n) const { return top_[n] + 1; }
  int right(size_t n) const { return left_[n] + box_width - 1; }

  std::string counts() const {
    size_t manual = 0;
    for (const Json& node : graph_.nodes.items()) manual += node["manual"].as_bool() ? 1 : 0;
    Strings parts;
    const size_t nodes = graph_.nodes.size();
    const size_t loops = std::ranges::count(back_, true);
    const std::pair<size_t, std::string_view> all[] = {
        {nodes, "node"}, {graph_.edges.size(), "edge"}, {loops, "loop"}, {manual, "manual"}};
    for (const auto& [n, word] : all) {
      if (n == 0) continue;
      parts.push_back(word == "manual" ? fmt::format("{} manual", n) : plural(n, word));
    }
    return join(parts, " · ");
  }

  std::optional<std::string> schedule() const {
    const Json& s = graph_.schedule;
    if (!s.is_object()) return std::nullopt;
    Strings parts;
    if (s["days"].is_array() && !s["days"].empty()) parts.push_back("days " + join(s["days"].strings(), ","));
    if (s["start"].is_string()) parts.push_back("start " + s["start"].str());
    if (s["deadline"].is_string()) parts.push_back("by " + s["deadline"].str());
    if (s["tz"].is_string()) parts.push_back("tz " + s["tz"].str());
    return join(parts, " ");
  }

  void find_back_edges() {
    back_.assign(edges_.size(), false);
    std::vector<int> mark(ids_.size(), 0);  // 1 on the path, 2 finished
    for (size_t root = 0; root < ids_.size(); ++root) {
      if (mark[root] != 0) continue;
      std::vector<std::pair<size_t, size_t>> stack{{root, 0}};
      mark[root] = 1;
      while (!stack.empty()) {
        auto& [n, next] = stack.back();
        if (next >= out_[n].size()) {
          mark[n] = 2;
          stack.pop_back();
          continue;
        }
        const size_t e = out_[n][next++];
        const size_t target = edges_[e].to;
        if (mark[target] == 1) {
          back_[e] = true;
        } else if (mark[target] == 0) {
          mark[target] = 1;
          stack.emplace_back(target, 0);
        }
      }
    }
  }

  /// The longest chain over forward edges, each node's chain computed once.
  std::vector<size_t> main_line() const {
    const size_t n = ids_.size();
    std::vector<std::vector<size_t>> successors(n);
    std::vector<bool> entered(n, false);
    for (size_t e = 0; e < edges_.size(); ++e) {
      if (back_[e]) continue;
      successors[edges_[e].from].push_back(edges_[e].to);
      entered[edges_[e].to] = true;
    }
    for (auto& list : successors) {
      std::ranges::sort(list);
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    // Forward edges form no cycle: finish order is a reverse topological order.
    std::vector<size_t> length(n, 0), best(n, n);
    std::vector<size_t> order;
    std::vector<int> mark(n, 0);
    for (size_t root = 0; root < n; ++root) {
      if (mark[root] != 0) continue;
      std::vector<std::pair<size_t, size_t>> stack{{root, 0}};
      mark[root] = 1;
      while (!stack.empty()) {
        auto& [at, next] = stack.back();
        if (next >= successors[at].size()) {
          mark[at] = 2;
          order.push_back(at);
          stack.pop_back();
          continue;
        }
        const size_t target = successors[at][next++];
        if (mark[target] == 0) {
          mark[target] = 1;
          stack.emplace_back(target, 0);
        }
      }
    }
    for (const size_t at : order) {
      length[at] = 1;
      for (const size_t s : successors[at]) {
        if (length[s] + 1 > length[at]) {
          length[at] = length[s] + 1;
          best[at] = s;
        }
      }
    }
    const bool any_entry = std::ranges::find(entered, false) != entered.end();
    size_t start = n;
    for (size_t c = 0; c < n; ++c) {
      if (any_entry && entered[c]) continue;
      if (start == n || length[c] > length[start]) start = c;
    }
    std::vector<size_t> line;
    for (size_t at = start; at < n; at = best[at]) line.push_back(at);
    return line;
  }

  void place(const std::vector<size_t>& line) {
    top_.assign(ids_.size(), 0);
    left_.assign(ids_.size(), 0);
    std::vector<bool> on_line(ids_.size(), false);
    int row = 0;
    for (const size_t n : line) {
      on_line[n] = true;
      top_[n] = row;
      left_[n] = main_column;
      row += row_step;
    }
    int side_row = 0;
    for (size_t n = 0; n < ids_.size(); ++n) {
      if (on_line[n]) continue;
      top_[n] = side_row;
      left_[n] = side_column;
      side_row += row_step;
    }
    int widest = 0, lowest = 0;
    for (size_t n = 0; n < ids_.size(); ++n) {
      widest = std::max(widest, right(n));
      lowest = std::max(lowest, top_[n] + box_height - 1);
    }
    width_ = std::max(widest + 2, min_width);
    height_ = lowest + 2;
  }

  void connectors(Canvas& canvas, const std::vector<size_t>& line) const {
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      const size_t a = line[i], b = line[i + 1];
      for (int y = top_[a] + box_height - 1; y <= top_[b] - 2; ++y) canvas.put(y, connector, "│", "class:flow");
      canvas.put_force(top_[b] - 1, connector, "▼", "class:flow");
      for (size_t e = 0; e < edges_.size(); ++e) {
        if (back_[e] || edges_[e].from != a || edges_[e].to != b) continue;
        const std::string label = truncate(edge_label(record(edges_[e])), width_ - 29);
        if (!label.empty()) canvas.put_force(top_[b] - 1, 29, label, "class:flow.label");
        break;
      }
    }
  }

  void rails(Canvas& canvas, const std::vector<size_t>& line) const {
    std::vector<size_t> next_on_line(ids_.size(), ids_.size());
    for (size_t i = 0; i + 1 < line.size(); ++i) next_on_line[line[i]] = line[i + 1];
    std::vector<size_t> chosen;
    for (size_t e = 0; e < edges_.size(); ++e) {
      if (!back_[e] && next_on_line[edges_[e].from] != edges_[e].to) chosen.push_back(e);
    }
    stable_sort_by(chosen, [&](size_t e) { return middle(edges_[e].from); });
    std::set<int> stubs;
    for (const size_t e : chosen) {
      const Edge& edge = edges_[e];
      const int span = std::max(3, 48 - right(edge.from));
      std::string label = edge_label(record(edge));
      label = truncate(label.empty() ? "->" : label, span - 1);
      int row = middle(edge.from);
      while (stubs.contains(row) && row < height_ - 1) ++row;
      stubs.insert(row);
      const int start = right(edge.from) + 1;
      canvas.put_force(row, start, label, "class:side.label");
      for (int x = start + static_cast<int>(char_count(label)); x <= rail - 1; ++x)
        canvas.put(row, x, "─", "class:side");
      const int target = middle(edge.to);
      canvas.put_force(row, rail, row < target ? "┐" : "┘", "class:side");
      for (int y = std::min(row, target); y <= std::max(row, target); ++y) canvas.put(y, rail, "║", "class:side");
      if (left_[edge.to] == side_column) {
        for (int x = rail + 1; x <= left_[edge.to] - 2; ++x) canvas.put(target, x, "─", "class:side");
        canvas.put_force(target, left_[edge.to] - 1, "▶", "class:side");
      } else {
        for (int x = right(edge.to) + 2; x <= rail - 1; ++x) canvas.put(target, x, "─", "class:side");
        canvas.put_force(target, right(edge.to) + 1, "◀", "class:side");
      }
    }
  }

  void loops(Canvas& canvas) const {
    for (size_t e = 0; e < edges_.size(); ++e) {
      if (!back_[e]) continue;
      const Edge& edge = edges_[e];
      std::string label = edge_label(record(edge));
      label = truncate(label.empty() ? "↺" : label, 12);
      const int length = static_cast<int>(char_count(label));
      if (edge.from == edge.to) {
        canvas.put(middle(edge.from), std::max(0, left_[edge.from] - length - 2), "↺ " + label, "class:loop.label");
        continue;
      }
      const int y = middle(edge.from), t = middle(edge.to);
      for (int r = std::min(y, t); r <= std::max(y, t); ++r) canvas.put(r, loop_rail, "║", "class:loop");
      canvas.put_force(y, loop_rail, t < y ? "└" : "┌", "class:loop");
      canvas.put_force(t, loop_rail, t < y ? "┌" : "└", "class:loop");
      canvas.put_force(y, loop_rail + 1, label, "class:loop.label");
      for (int x = loop_rail + 1 + length; x <= left_[edge.from] - 1; ++x) canvas.put(y, x, "─", "class:loop");
      for (int x = loop_rail + 1; x <= left_[edge.to] - 2; ++x) canvas.put(t, x, "─", "class:loop");
      canvas.put_force(t, left_[edge.to] - 1, "▶", "class:loop");
    }
  }

  void boxes(Canvas& canvas, GraphView& view) const {
    std::vector<size_t> order;
    for (size_t n = 0; n < ids_.size(); ++n) {
      if (left_[n] == main_column) order.push_back(n);
    }
    stable_sort_by(order, [&](size_t n) { return top_[n]; });
    for (size_t n = 0; n < ids_.size(); ++n) {
      if (left_[n] != main_column) order.push_back(n);
    }
    for (const size_t n : order) box(canvas, view, n);
  }

  void box(Canvas& canvas, GraphView& view, size_t n) const {
    const Json& node = node_record(n);
    const std::string& id = ids_[n];
    const auto found = graph_.status.find(id);
    const std::string status = found == graph_.status.end() ? "pending" : found->second;
    const bool manual = node["manual"].as_bool();
    const std::string border = manual ? "class:border.manual" : "class:border." + status;
    const int x = left_[n], y = top_[n];
    const std::string inner(box_width - 2, ' ');
    canvas.put_force(y, x, "┌" + repeat("─", box_width - 2) + "┐", border);
    canvas.put_force(y + 3, x, "└" + repeat("─", box_width - 2) + "┘", border);
    for (const int row : {y + 1, y + 2}) {
      canvas.put_force(row, x + 1, inner);
      canvas.put_force(row, x, "│", border);
      canvas.put_force(row, right(n), "│", border);
    }
    canvas.put_force(y + 1, x + 1, fmt::format(" {} ", status_icon(status)), status_style(status));
    canvas.put_force(y + 1, x + 4, truncate("#" + id + "#" + (manual ? " ⏸" : ""), 21), "class:nid");
    Strings file{node["file"].str()};
    const Json& policy = node["policy"];
    if (policy["retry"].as_int() != 0) file.push_back(fmt::format("retry×{}", policy["retry"].as_int()));
    if (policy.has("timeout")) file.push_back("⏱" + policy["timeout"].text());
    canvas.put_force(y + 2, x + 1, truncate(join(file, " "), 23), "class:nfile");
    view.node_rows[id] = y + 1;
    view.node_rects[id] = {y, x, box_width, box_height};
    for (int row = y; row < y + box_height; ++row) canvas.hit(row, x, right(n), id);
  }
};

}  // namespace

GraphInput graph_from_statements(const Json& statements, std::map<std::string, std::string> status) {
  zrn::Graph graph = zrn::as_graph(statements);
  return {.nodes = std::move(graph.nodes),
          .edges = std::move(graph.edges),
          .schedule = std::move(graph.schedule),
          .status = std::move(status)};
}

GraphView build_view(const GraphInput& graph) { return Layout(graph).build(); }

std::string render_plain(const GraphInput& graph, std::string_view title) {
  return render_body(build_view(graph), title);
}

std::string edge_label(const Json& edge) {
  Strings parts;
  if (edge["on"].is_string() && !edge["on"].str().empty()) parts.push_back(edge["on"].str());
  if (edge["maxLoops"].as_int() != 0) parts.push_back(fmt::format("↺×{}", edge["maxLoops"].as_int()));
  return join(parts, " · ");
}

}  // namespace qorvane::workflow::draw
