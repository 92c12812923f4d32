#include "workflow/draw/metro.hpp"

#include <array>
#include <numeric>
#include <set>

#include "base/sort.hpp"
#include "base/utf8.hpp"
#include "workflow/zrn/grammar.hpp"

namespace qorvane::workflow::draw {
namespace {

constexpr int box_width = 26;
constexpr int box_height = 4;
constexpr int row_step = box_height + 1;
constexpr int first_main_column = 14;
constexpr int min_width = 78;
constexpr int loop_label_room = 12;
constexpr int side_label_room = 10;  // a stub from a right-column box, beside its left border
constexpr int track_gap = 2;         // columns from one vertical track to the next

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
    place_rows(line);
    route(line);
    place_columns();
    view.canvas = Canvas(width_, height_);
    Canvas& canvas = view.canvas;
    for (const size_t n : line) view.mainline.push_back(ids_[n]);
    paint(canvas, loop_channel_, true);
    paint(canvas, middle_channel_, false);
    beside(canvas);
    connectors(canvas, line);
    boxes(canvas, view);
    return view;
  }

 private:
  struct Edge {
    size_t record, from, to;
  };
  /// Where an edge meets a box: leaving it (a stub, with the edge's label) or entering it (an arrow).
  struct Port {
    size_t box;
    bool entry;
    std::string label;
    int row = 0;
  };
  /// The lines of one vertical track: one source with its targets, or one target with its sources, so
  /// that every pair of boxes the track joins is an edge of the graph.
  struct Star {
    std::vector<Port> ports;
    int top = 0, bottom = 0, track = 0;
  };
  /// The room between two columns of boxes (or left of the main line). A row holds one line from each
  /// side at most, and two only when the left one's track lies left of the right one's; tracks never
  /// share a column where they would touch.
  struct Channel {
    std::vector<Star> stars;
    std::map<int, std::array<int, 2>> rows;  ///< row to the star of its line from each side, or -1
    int tracks = 0;
  };

  const GraphInput& graph_;
  std::map<std::string, size_t> index_;
  Strings ids_;
  std::vector<const Json*> records_;
  std::vector<Edge> edges_;
  std::vector<std::vector<size_t>> out_;
  std::vector<bool> back_;
  std::vector<int> top_, left_;
  std::vector<bool> on_line_;
  Channel loop_channel_, middle_channel_;
  std::vector<Port> self_loops_;
  int main_x_ = first_main_column, side_x_ = first_main_column + box_width + 12;
  int width_ = min_width, height_ = 1;

  int loop_track(int t) const { return 1 + track_gap * t; }
  int loop_label_column() const { return loop_track(loop_channel_.tracks - 1) + 1; }
  int middle_track(int t) const { return main_x_ + box_width + 9 + track_gap * t; }
  int connector() const { return main_x_ + box_width / 2; }

  const Json& record(const Edge& edge) const { return graph_.edges[edge.record]; }
  const Json& node_record(size_t n) const { return *records_[n]; }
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
      parts.push_back(word == "manual" ? fmt::format("{} manual", n) : count_noun(static_cast<int64_t>(n), word));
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

  void place_rows(const std::vector<size_t>& line) {
    top_.assign(ids_.size(), 0);
    on_line_.assign(ids_.size(), false);
    int row = 0;
    for (const size_t n : line) {
      on_line_[n] = true;
      top_[n] = row;
      row += row_step;
    }
    int side_row = 0;
    for (size_t n = 0; n < ids_.size(); ++n) {
      if (on_line_[n]) continue;
      top_[n] = side_row;
      side_row += row_step;
    }
  }

  /// Sorts the edges that are not main-line connectors into the two channels, as stars of lines.
  /// Edges that close a cycle between two main-line boxes go left of the main line; every other one
  /// goes between the columns. Self-loops are drawn beside their box.
  void route(const std::vector<size_t>& line) {
    std::vector<size_t> next_on_line(ids_.size(), ids_.size());
    for (size_t i = 0; i + 1 < line.size(); ++i) next_on_line[line[i]] = line[i + 1];
    std::vector<size_t> loops, middle;
    for (size_t e = 0; e < edges_.size(); ++e) {
      const Edge& edge = edges_[e];
      if (edge.from == edge.to) {
        join_label(self_loops_, edge.from, edge_label(record(edge)));  // one text a box
      } else if (back_[e] && on_line_[edge.from] && on_line_[edge.to]) {
        loops.push_back(e);
      } else if (back_[e] || next_on_line[edge.from] != edge.to) {
        middle.push_back(e);
      }
    }
    std::set<size_t> beside;  // main-line boxes whose left side holds a self-loop
    for (const Port& self : self_loops_) {
      if (on_line_[self.box]) beside.insert(self.box);
    }
    gather(loop_channel_, loops, beside);
    gather(middle_channel_, middle, {});
    seat(loop_channel_, true);
    seat(middle_channel_, false);
  }

  /// An edge into a target that two or more of the channel's edges enter joins that target's star, where
  /// one line from each source carries the labels of all its edges; any other edge joins the star of its
  /// source and label, or of its source alone when one line a label would not fit beside the box.
  void gather(Channel& channel, const std::vector<size_t>& chosen, const std::set<size_t>& beside) const {
    std::map<size_t, int> entering, lines;
    for (const size_t box : beside) ++lines[box];
    std::map<size_t, Strings> labels;  // a source's labels on edges into single-entry targets
    for (const size_t e : chosen) ++entering[edges_[e].to];
    for (const auto& [target, count] : entering) ++lines[target];
    std::set<std::pair<size_t, size_t>> joined;
    for (const size_t e : chosen) {
      const Edge& edge = edges_[e];
      if (entering[edge.to] >= 2) {
        if (joined.insert({edge.from, edge.to}).second) ++lines[edge.from];
      } else if (Strings& mine = labels[edge.from]; std::ranges::count(mine, edge_label(record(edge))) == 0) {
        mine.push_back(edge_label(record(edge)));
      }
    }
    const auto merged = [&](size_t box) { return lines[box] + static_cast<int>(labels[box].size()) > box_height; };
    std::map<size_t, size_t> by_target;
    std::map<std::pair<size_t, std::string>, size_t> by_source;
    for (const size_t e : chosen) {
      const Edge& edge = edges_[e];
      std::string label = edge_label(record(edge));
      if (entering[edge.to] >= 2) {
        const auto [at, fresh] = by_target.try_emplace(edge.to, channel.stars.size());
        if (fresh) channel.stars.push_back({.ports = {{edge.to, true, {}}}});
        join_label(channel.stars[at->second].ports, edge.from, label);
      } else {
        const bool one_line = merged(edge.from);
        const auto [at, fresh] = by_source.try_emplace({edge.from, one_line ? "" : label}, channel.stars.size());
        if (fresh) channel.stars.push_back({.ports = {{edge.from, false, {}}}});
        std::vector<Port>& ports = channel.stars[at->second].ports;
        ports.push_back({edge.to, true, {}});
        join_label(ports, edge.from, label);
      }
    }
  }

  /// Adds the label to the source's line in the star, or the line itself when it has none yet.
  static void join_label(std::vector<Port>& ports, size_t source, const std::string& label) {
    const auto line = std::ranges::find_if(ports, [&](const Port& p) { return !p.entry && p.box == source; });
    if (line == ports.end()) {
      ports.push_back({source, false, label});
    } else if (!label.empty() && std::ranges::count(split(line->label, " / "), label) == 0) {
      line->label = line->label.empty() ? label : line->label + " / " + label;
    }
  }

  /// 0 for a line on the left of the channel's tracks, 1 for one on their right.
  int bank(const Port& port, bool loop) const { return loop || !on_line_[port.box] ? 1 : 0; }

  /// Gives every port a row of its box: arrows first, on the middle line where it is free, then the
  /// lines that leave; a row that the other side already uses is taken only when the box has no free one.
  void seat(Channel& channel, bool loop) {
    std::map<int, std::vector<int>> before;       // star to the stars whose columns must follow its own
    const auto follows = [&](int from, int to) {  // whether `to` must already come after `from`
      std::vector<int> stack{from};
      std::set<int> seen{from};
      while (!stack.empty()) {
        const int at = stack.back();
        stack.pop_back();
        if (at == to) return true;
        for (const int next : before[at]) {
          if (seen.insert(next).second) stack.push_back(next);
        }
      }
      return false;
    };
    const auto take = [&](int top, int side, int star) {
      // A row of its own first, then one whose other line is of the same star (they meet at one joint),
      // then one whose other star may go on the far side of this one's, then any whose side is free.
      for (const int pass : {0, 1, 2, 3}) {
        for (const int row : {top + 1, top + 2, top + 3, top}) {
          auto [at, fresh] = channel.rows.try_emplace(row, std::array<int, 2>{-1, -1});
          const int other = at->second[1 - side];
          if (at->second[side] != -1) continue;
          if (other != -1 && other != star) {
            const auto [left, right] = side == 0 ? std::pair{star, other} : std::pair{other, star};
            if (pass < 2 || (pass == 2 && follows(right, left))) continue;  // an order no columns can keep
            before[left].push_back(right);
          } else if (other == star && pass == 0) {
            continue;
          }
          at->second[side] = star;
          return row;
        }
      }
      return top + 1;  // a fifth line on one side of a box shares the middle row
    };
    for (size_t s = 0; s < channel.stars.size(); ++s) {
      for (Port& port : channel.stars[s].ports) {
        if (port.entry) port.row = take(top_[port.box], bank(port, loop), static_cast<int>(s));
      }
    }
    for (Port& self : self_loops_) {
      if (on_line_[self.box] != loop) continue;
      self.row = loop ? take(top_[self.box], 1, static_cast<int>(channel.stars.size())) : top_[self.box] + 1;
    }
    for (size_t s = 0; s < channel.stars.size(); ++s) {
      for (Port& port : channel.stars[s].ports) {
        if (!port.entry) port.row = take(top_[port.box], bank(port, loop), static_cast<int>(s));
      }
    }
    for (Star& star : channel.stars) {
      star.top = std::ranges::min(star.ports, {}, &Port::row).row;
      star.bottom = std::ranges::max(star.ports, {}, &Port::row).row;
    }
    assign_tracks(channel);
  }

  /// Tracks left to right. A row shared by lines from both sides wants the left one's star in a column left
  /// of the right one's, so the stars are placed in that order (by their tops where it leaves a choice, and
  /// past a cycle, which only a crowded box can make, by their tops alone), each in the leftmost column
  /// right of the stars it must follow where it touches no other star.
  static void assign_tracks(Channel& channel) {
    const size_t count = channel.stars.size();
    std::vector<std::vector<size_t>> right_of(count);  // stars whose columns must follow this one's
    std::vector<int> waiting(count, 0);
    for (const auto& [row, sides] : channel.rows) {
      const auto real = [&](int s) { return s >= 0 && s < static_cast<int>(count); };
      if (!real(sides[0]) || !real(sides[1]) || sides[0] == sides[1]) continue;
      right_of[sides[0]].push_back(sides[1]);
      ++waiting[sides[1]];
    }
    std::set<std::pair<int, size_t>> ready, rest;
    for (size_t s = 0; s < count; ++s) (waiting[s] == 0 ? ready : rest).insert({channel.stars[s].top, s});
    std::vector<std::map<int, int>> columns;  // top to bottom of the stars in each column
    std::vector<int> low(count, -1), column_of(count, -1);
    const auto fits = [&](const std::map<int, int>& column, const Star& star) {
      const auto after = column.upper_bound(star.bottom + 1);
      return after == column.begin() || std::prev(after)->second + 1 < star.top;
    };
    while (!ready.empty() || !rest.empty()) {
      std::set<std::pair<int, size_t>>& from = ready.empty() ? rest : ready;
      const size_t s = from.begin()->second;
      from.erase(from.begin());
      rest.erase({channel.stars[s].top, s});
      Star& star = channel.stars[s];
      int chosen = low[s] + 1;
      while (chosen < static_cast<int>(columns.size()) && !fits(columns[chosen], star)) ++chosen;
      if (chosen == static_cast<int>(columns.size())) columns.emplace_back();
      columns[chosen][star.top] = star.bottom;
      column_of[s] = chosen;
      for (const size_t next : right_of[s]) {
        low[next] = std::max(low[next], chosen);
        if (column_of[next] < 0 && --waiting[next] == 0 && rest.erase({channel.stars[next].top, next}) > 0)
          ready.insert({channel.stars[next].top, next});
      }
    }
    for (size_t s = 0; s < count; ++s) channel.stars[s].track = column_of[s];
    channel.tracks = static_cast<int>(columns.size());
  }

  bool side_labels() const {
    for (const Star& star : middle_channel_.stars) {
      for (const Port& port : star.ports) {
        if (!port.entry && !on_line_[port.box] && !port.label.empty()) return true;
      }
    }
    return false;
  }

  void place_columns() {
    main_x_ = first_main_column + track_gap * std::max(0, loop_channel_.tracks - 1);
    if (middle_channel_.tracks == 0) {
      side_x_ = main_x_ + box_width + 12;
    } else {
      side_x_ = middle_track(middle_channel_.tracks - 1) + (side_labels() ? 2 + side_label_room : 3);
    }
    left_.assign(ids_.size(), 0);
    int widest = 0, lowest = 0;
    for (size_t n = 0; n < ids_.size(); ++n) {
      left_[n] = on_line_[n] ? main_x_ : side_x_;
      widest = std::max(widest, right(n));
      lowest = std::max(lowest, top_[n] + box_height - 1);
    }
    for (const Port& self : self_loops_) {
      if (!on_line_[self.box])
        widest = std::max(widest, right(self.box) + 2 + static_cast<int>(char_count(self_loop_text(self))));
    }
    width_ = std::max(widest + 2, min_width);
    height_ = lowest + 2;
  }

  static std::string self_loop_text(const Port& self) {
    return "↺ " + truncate(self.label.empty() ? "↺" : self.label, loop_label_room);
  }

  /// A horizontal line that shows where it crosses another edge's track.
  static void hline(Canvas& canvas, int row, int from, int to, std::string_view style) {
    for (int x = from; x <= to; ++x) {
      if (canvas.at(row, x) == U'║') {
        canvas.put_force(row, x, "╫", style);
      } else {
        canvas.put(row, x, "─", style);
      }
    }
  }

  void paint(Canvas& canvas, const Channel& channel, bool loop) const {
    const std::string style = loop ? "class:loop" : "class:side";
    const std::string label_style = style + ".label";
    const auto column = [&](const Star& star) { return loop ? loop_track(star.track) : middle_track(star.track); };
    for (const Star& star : channel.stars) {
      for (int row = star.top; row <= star.bottom; ++row) canvas.put_force(row, column(star), "║", style);
    }
    for (const Star& star : channel.stars) {
      const int c = column(star);
      std::map<int, int> on_row;
      for (const Port& port : star.ports) ++on_row[port.row];
      for (const Port& port : star.ports) {
        canvas.put_force(port.row, c, junction(star, port, loop, on_row[port.row] > 1), style);
        if (loop) {
          loop_line(canvas, port, c, style, label_style);
        } else if (on_line_[port.box]) {
          const int r = right(port.box);
          if (port.entry) {
            canvas.put_force(port.row, r + 1, "◀", style);
            hline(canvas, port.row, r + 2, c - 1, style);
          } else {
            const std::string label = truncate(port.label.empty() ? "->" : port.label, middle_track(0) - 2 - r);
            canvas.put_force(port.row, r + 1, label, label_style);
            hline(canvas, port.row, r + 1 + static_cast<int>(char_count(label)), c - 1, style);
          }
        } else {
          const int l = left_[port.box];
          if (port.entry) {
            hline(canvas, port.row, c + 1, l - 2, style);
            canvas.put_force(port.row, l - 1, "▶", style);
          } else {
            const std::string label = truncate(port.label, side_label_room);
            const int start = l - static_cast<int>(char_count(label));
            canvas.put_force(port.row, start, label, label_style);
            hline(canvas, port.row, c + 1, start - 1, style);
          }
        }
      }
    }
  }

  /// The track's glyph where a port meets it: a corner at either end (an arrow's end of a middle
  /// track stays straight), a tee between them; where lines from both sides meet it on one row, the
  /// double-lined joints, which "╫", a crossing, never is.
  std::string_view junction(const Star& star, const Port& port, bool loop, bool both_sides) const {
    const bool up = port.row > star.top, down = port.row < star.bottom;
    if (!up && !down) return "─";  // a lone edge straight across
    if (both_sides) return up && down ? "╬" : down ? "╥" : "╨";
    if (loop) return up && down ? "╟" : down ? "┌" : "└";
    const bool from_left = on_line_[port.box];
    if (up && down) return from_left ? "╢" : "╟";
    if (port.entry) return "║";
    if (from_left) return down ? "┐" : "┘";
    return down ? "┌" : "└";
  }

  void loop_line(Canvas& canvas, const Port& port, int c, const std::string& style,
                 const std::string& label_style) const {
    const int l = left_[port.box];
    if (port.entry) {
      hline(canvas, port.row, c + 1, l - 2, style);
      canvas.put_force(port.row, l - 1, "▶", style);
      return;
    }
    const int at = loop_label_column();
    const std::string label = truncate(port.label.empty() ? "↺" : port.label, loop_label_room);
    canvas.put_force(port.row, at, label, label_style);
    hline(canvas, port.row, c + 1, at - 1, style);
    hline(canvas, port.row, at + static_cast<int>(char_count(label)), l - 1, style);
  }

  /// Self-loops: beside a main-line box on the left, clear of any track that passes; beside a box of
  /// the right column on its right.
  void beside(Canvas& canvas) const {
    for (const Port& self : self_loops_) {
      std::string text = self_loop_text(self);
      if (!on_line_[self.box]) {
        canvas.put(self.row, right(self.box) + 1, text, "class:loop.label");
        continue;
      }
      const int l = left_[self.box];
      int start = std::max(0, l - static_cast<int>(char_count(text)));
      for (int x = l - 1; x >= std::max(0, start - 1); --x) {  // one blank between it and a track
        if (canvas.at(self.row, x) == U' ') continue;
        text = truncate(text, std::max(1, l - x - 2));
        start = l - static_cast<int>(char_count(text));
        break;
      }
      canvas.put(self.row, start, text, "class:loop.label");
    }
  }

  void connectors(Canvas& canvas, const std::vector<size_t>& line) const {
    const int x = connector();
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      const size_t a = line[i], b = line[i + 1];
      const int row = top_[b] - 1;
      for (int y = top_[a] + box_height - 1; y <= top_[b] - 2; ++y) canvas.put(y, x, "│", "class:flow");
      canvas.put_force(row, x, "▼", "class:flow");
      for (size_t e = 0; e < edges_.size(); ++e) {
        if (back_[e] || edges_[e].from != a || edges_[e].to != b) continue;
        int room = width_ - (x + 2);
        for (int c = x + 2; c < width_; ++c) {
          if (canvas.at(row, c) != U' ') {
            room = c - (x + 2) - 1;  // stop short of a track that passes
            break;
          }
        }
        const std::string label = truncate(edge_label(record(edges_[e])), room);
        if (!label.empty() && room > 0) canvas.put_force(row, x + 2, label, "class:flow.label");
        break;
      }
    }
  }

  void boxes(Canvas& canvas, GraphView& view) const {
    std::vector<size_t> order;
    for (size_t n = 0; n < ids_.size(); ++n) {
      if (on_line_[n]) order.push_back(n);
    }
    stable_sort_by(order, [&](size_t n) { return top_[n]; });
    for (size_t n = 0; n < ids_.size(); ++n) {
      if (!on_line_[n]) order.push_back(n);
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
