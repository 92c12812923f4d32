// Pictures that must say what their data says: a metro map read back as a reader follows its lines,
// and run charts read back cell by cell, over seeded random graphs and runs.
#include <gmock/gmock.h>

#include <random>
#include <set>

#include "base/utf8.hpp"
#include "workflow/draw/metro.hpp"
#include "workflow/draw/run_chart.hpp"
#include "workflow/zrn/grammar.hpp"

namespace qorvane::workflow::draw {
namespace {

using Pair = std::pair<std::string, std::string>;

/// Reads the edges a metro map shows. A line that leaves a box (no arrow at the box) is followed to its
/// track; every box that an arrow on the same connected track enters is a target of every box whose
/// line reaches that track. "▼" between two main-line boxes joins them; "↺ …" beside a box is its own loop.
class MapReader {
 public:
  explicit MapReader(const GraphView& view) : view_(view), canvas_(view.canvas) {
    for (const auto& [id, rect] : view.node_rects) {
      for (int r = rect.top; r < rect.top + rect.height; ++r) {
        for (int c = rect.left; c < rect.left + rect.width; ++c) owner_[{r, c}] = id;
      }
    }
  }

  std::set<Pair> edges() {
    for (const auto& [id, rect] : view_.node_rects) {
      connector(id, rect);
      for (int r = rect.top; r < rect.top + rect.height; ++r) {
        side(id, r, rect.left - 1, -1, U'▶');
        side(id, r, rect.left + rect.width, +1, U'◀');
      }
    }
    for (const auto& [track, ends] : tracks_) {
      for (const std::string& from : ends.first) {
        for (const std::string& to : ends.second) drawn_.insert({from, to});
      }
    }
    return drawn_;
  }

  Strings faults;

 private:
  static bool is_track(char32_t c) { return std::u32string_view(U"║┐┘┌└╢╟╥╨╬").find(c) != std::u32string_view::npos; }
  static bool goes_up(char32_t c) { return std::u32string_view(U"║╫╢╟┘└╨╬").find(c) != std::u32string_view::npos; }
  static bool goes_down(char32_t c) { return std::u32string_view(U"║╫╢╟┐┌╥╬").find(c) != std::u32string_view::npos; }

  bool boxed(int r, int c) const { return owner_.contains({r, c}); }

  void connector(const std::string& id, const Rect& rect) {
    const int c = rect.left + rect.width / 2;
    if (canvas_.at(rect.top - 1, c) != U'▼') return;
    int r = rect.top - 2;
    while (r >= 0 && canvas_.at(r, c) == U'│' && !boxed(r, c)) --r;
    const auto above = owner_.find({r, c});
    if (above == owner_.end()) {
      faults.push_back("an arrow into " + id + " from no box");
    } else {
      drawn_.insert({above->second, id});
    }
  }

  /// Follows what touches one side of a box on one row.
  void side(const std::string& id, int row, int column, int step, char32_t arrow) {
    const char32_t first = canvas_.at(row, column);
    if (first == U' ') return;
    const bool entry = first == arrow;
    std::u32string text;
    int c = entry ? column + step : column;
    for (;; c += step) {
      const char32_t cell = canvas_.at(row, c);
      if (is_track(cell)) break;
      const char32_t next = canvas_.at(row, c + step);
      const bool gap = cell == U' ' && next != U' ' && !is_track(next);  // a space inside a label
      if (boxed(row, c)) {                                               // a line straight across to another box
        if (entry) drawn_.insert({owner_.at({row, c}), id});
        if (entry || text.ends_with(U'▶') || text.ends_with(U'◀')) return;
      }
      if (c < 0 || c >= canvas_.width() || boxed(row, c) || (cell == U' ' && !gap)) {
        if (step < 0) std::ranges::reverse(text);
        if (!entry && text.starts_with(U"↺ ")) {
          drawn_.insert({id, id});
        } else {
          faults.push_back(fmt::format("a line at row {} beside {} that reaches no track: {}", row, id, to_utf8(text)));
        }
        return;
      }
      text.push_back(cell);
    }
    auto& ends = tracks_[track_of(row, c)];
    (entry ? ends.second : ends.first).insert(id);
  }

  /// The top cell of the vertical track through a cell.
  std::pair<int, int> track_of(int row, int column) const {
    while (goes_up(canvas_.at(row, column)) && goes_down(canvas_.at(row - 1, column))) --row;
    return {row, column};
  }

  const GraphView& view_;
  const Canvas& canvas_;
  std::map<std::pair<int, int>, std::string> owner_;
  std::map<std::pair<int, int>, std::pair<std::set<std::string>, std::set<std::string>>> tracks_;
  std::set<Pair> drawn_;
};

std::set<Pair> real_edges(const GraphInput& graph) {
  std::set<Pair> out;
  for (const Json& edge : graph.edges.items()) out.insert({edge["from"].str(), edge["to"].str()});
  return out;
}

GraphInput random_graph(std::mt19937& random) {
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::string labels[] = {"", "", "PASS", "FAIL", "score > 2", "a very long condition indeed"};
  GraphInput graph;
  const int nodes = 1 + pick(9);
  for (int n = 0; n < nodes; ++n) {
    graph.nodes.push_back(Json::object({{"id", fmt::format("n{}", n)}, {"file", fmt::format("n{}.zrt", n)}}));
  }
  std::vector<int> out(nodes, 0);
  const int edges = pick(nodes * 2 + 1);
  for (int e = 0; e < edges; ++e) {
    const int from = pick(nodes), to = pick(nodes);
    if (out[from] == 4) continue;  // the drawing's bound: a side of a box has four rows for lines
    ++out[from];
    Json edge = Json::object({{"from", fmt::format("n{}", from)}, {"to", fmt::format("n{}", to)}});
    const std::string& label = labels[pick(6)];
    if (!label.empty()) edge.set("on", label);
    if (pick(4) == 0) edge.set("maxLoops", 1 + pick(5));
    graph.edges.push_back(std::move(edge));
  }
  return graph;
}

std::string describe(const GraphInput& graph) {
  std::string text;
  for (const Json& edge : graph.edges.items()) {
    text += fmt::format("{}->{}{} ", edge["from"].str(), edge["to"].str(),
                        edge_label(edge).empty() ? "" : "[" + edge_label(edge) + "]");
  }
  return text;
}

TEST(PicturesMatchData, EveryMetroLineIsAnEdgeAndEveryEdgeIsDrawn) {
  // An eight-way fan-out whose branches all join again.
  std::string fan = "(p.zrt)#p# (j.zrt)#j# { join: \"all\" } ";
  for (int x = 1; x <= 8; ++x) fan += fmt::format("(x{0}.zrt)#x{0}# #p# => #x{0}# #x{0}# -> #j# ", x);
  const GraphInput fanned = graph_from_statements(zrn::parse(fan));
  const GraphView fan_view = build_view(fanned);
  MapReader fan_reader(fan_view);
  EXPECT_EQ(fan_reader.edges(), real_edges(fanned));
  EXPECT_THAT(fan_reader.faults, testing::IsEmpty());

  std::mt19937 random(20261229);
  for (int round = 0; round < 1000; ++round) {
    const GraphInput graph = random_graph(random);
    const GraphView view = build_view(graph);
    MapReader reader(view);
    const std::set<Pair> drawn = reader.edges();
    const std::string picture = "\n" + join(view.canvas.lines(), "\n");
    ASSERT_THAT(reader.faults, testing::IsEmpty()) << describe(graph) << picture;
    ASSERT_EQ(drawn, real_edges(graph)) << describe(graph) << picture;
  }
}

/// What a random run really did, node by node, beside the record it leaves.
struct RunTruth {
  Json record;
  Strings order;
  std::map<std::string, std::string> status;
  std::map<std::string, std::pair<double, double>> span;  ///< first start to last end
  std::map<std::string, double> seconds;                  ///< the strip's time: a waiting gate counts on
};

RunTruth random_run(std::mt19937& random) {
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  RunTruth truth;
  Json events = Json::array(), history = Json::array(), checkpoints = Json::array();
  double t = 1000 + pick(1000);
  const auto event = [&](std::string_view type, const std::string& id) {
    events.push_back(Json::object({{"type", type}, {"payload", Json::object({{"node", id}})}, {"createdAt", t}}));
  };
  const auto step = [&] { t += 0.5 + pick(400) / 4.0; };
  const int nodes = 1 + pick(7);
  for (int n = 0; n < nodes; ++n) truth.order.push_back(fmt::format("n{}", n));
  std::string overall = "completed";
  for (const std::string& id : truth.order) {
    const int kind = pick(10);  // 0-4 done, 5 failed, 6 running, 7 waiting at a gate, 8-9 a passed gate
    const double start = t;
    event("node_started", id);
    if (kind == 6) {
      truth.status[id] = "running";
      truth.record.set("currentNode", id);
      overall = "running";
    } else if (kind == 7 || kind >= 8) {
      t += 0.1;
      event("workflow_paused", id);
      if (kind == 7) {
        truth.seconds[id] = t - start;
        t = start;  // a waiting gate's bar is the moment it started
        truth.status[id] = "paused";
        truth.record.set("pendingInterrupt", Json::object({{"node", id}}));
        overall = "paused";
      } else {
        step();
        checkpoints.push_back(Json::object(
            {{"label", "interrupt_resumed"}, {"createdAt", t}, {"payload", Json::object({{"node", id}})}}));
        history.push_back(id);
        truth.status[id] = "done";
      }
    } else {
      step();
      event(kind == 5 ? "node_failed" : "node_completed", id);
      if (kind != 5) history.push_back(id);
      truth.status[id] = kind == 5 ? "failed" : "done";
    }
    truth.span[id] = {start, t};
    if (kind == 6 || kind == 7) break;
    truth.seconds.erase(id);
    step();
    if (kind < 5 && pick(4) == 0) {  // a loop runs an earlier node again
      const std::string& again = truth.order[pick(static_cast<int>(&id - truth.order.data()) + 1)];
      if (truth.status[again] != "done" || truth.span[again].second > t) continue;
      event("node_started", again);
      step();
      event("node_completed", again);
      truth.span[again].second = t;
      step();
    }
  }
  for (auto& [id, span] : truth.span) {
    if (truth.status[id] == "running") span.second = events.items().back()["createdAt"].as_double();
    truth.seconds.try_emplace(id, span.second - span.first);
  }
  truth.record.set("status", overall);
  truth.record.set("events", std::move(events));
  truth.record.set("history", std::move(history));
  truth.record.set("checkpoints", std::move(checkpoints));
  return truth;
}

std::string truth_status(const RunTruth& truth, const std::string& id) {
  const auto found = truth.status.find(id);
  return found == truth.status.end() ? "pending" : found->second;
}

TEST(PicturesMatchData, GanttAndStripAgreeWithTheRun) {
  std::mt19937 random(1229);
  for (int round = 0; round < 1000; ++round) {
    const RunTruth truth = random_run(random);
    const std::string record = truth.record.dump();
    // The strip, wide enough for every segment: each node's icon, and its time once it started.
    const Strings segments = split(mini_from_run(truth.record, truth.order, 1000), " ─ ");
    ASSERT_EQ(segments.size(), truth.order.size()) << record;
    for (size_t i = 0; i < segments.size(); ++i) {
      const std::string& id = truth.order[i];
      std::string want = fmt::format("{}{}", status_icon(truth_status(truth, id)), id);
      if (truth.seconds.contains(id)) want += " " + duration_text(truth.seconds.at(id));
      ASSERT_EQ(segments[i], want) << record;
    }
    // The chart: the same icons; a bar of the status's fill exactly where the node ran, dots elsewhere.
    const Strings lines = split_lines(gantt_from_run(truth.record, truth.order, 100));
    ASSERT_EQ(lines.size(), truth.order.size() + 1) << record;
    double t0 = 1e18, t1 = 0;
    for (const auto& [id, span] : truth.span) {
      t0 = std::min(t0, span.first);
      t1 = std::max(t1, span.second);
    }
    const int label = 4, bar = 100 - label - 1;
    for (size_t i = 0; i < truth.order.size(); ++i) {
      const std::string& id = truth.order[i];
      const std::string st = truth_status(truth, id);
      const std::u32string line = to_utf32(lines[i + 1]);
      ASSERT_EQ(to_utf8(line.substr(0, char_count(status_icon(st)) + id.size())), std::string(status_icon(st)) + id)
          << record;
      const std::u32string cells = line.substr(label + 1, bar);
      const char32_t fill = to_utf32(gantt_fill(st))[0];
      const size_t first = cells.find_first_not_of(U'·'), last = cells.find_last_not_of(U'·');
      if (!truth.span.contains(id)) {
        ASSERT_EQ(first, std::u32string::npos) << record;
        continue;
      }
      ASSERT_NE(first, std::u32string::npos) << record;
      ASSERT_EQ(cells.substr(first, last - first + 1), std::u32string(last - first + 1, fill)) << id << record;
      const auto column = [&](double at) {
        return static_cast<size_t>((at - t0) / (t1 > t0 ? t1 - t0 : 1.0) * (bar - 1));
      };
      ASSERT_EQ(first, column(truth.span.at(id).first)) << id << record;
      ASSERT_EQ(last, column(truth.span.at(id).second)) << id << record;
    }
  }
}

}  // namespace
}  // namespace qorvane::workflow::draw
