/*
 * Turns a ZRT file into a full-screen view of lanes. `open_lane_viewer` parses and validates the
 * file, lays it out once and hands view, statuses and tree to a `LaneViewer`, whose inherited
 * `run` keeps control until the viewer closes. The overrides supply what the shell draws around
 * the lanes, and `rebuild` lays them out again from the kept tree and the current statuses.
 */
#include "workflow/viewers/lane_viewer.hpp"

#include "base/files.hpp"
#include "tui/console.hpp"
#include "ui/viewer_kit.hpp"
#include "workflow/draw/lane.hpp"
#include "workflow/zrt/grammar.hpp"

namespace qorvane::workflow::viewers {
namespace {

using tui::Text;

std::string cls(std::string_view name) { return "class:" + std::string(name); }

// Puts a task's text on one row: "fix  the\n bug" becomes "fix the bug", so the crop by cells that
// follows counts no runs of blanks.
std::string collapsed_blanks(std::string_view text) { return join(split_words(text), " "); }

void print_error(const std::string& message) { tui::console().print_text(message); }

}  // namespace

// Cuts at the last dot: "2.0.1" gives "2.0", and "2" gives the empty string, which the inspector
// takes as having no parent.
std::string parent_path(std::string_view id) {
  const size_t dot = id.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(id.substr(0, dot));
}

void LaneViewer::rebuild() {
  if (statements_.is_null()) return;
  view_ = draw::build_lane_view({.steps = statements_, .status = status_});
  // Has to follow the new layout, since the selection, the scroll position and the styled rows
  // still belong to the old one.
  repair_selection();
}

std::vector<Text> LaneViewer::header() const { return title_row("ZRT LANES"); }

std::vector<Text> LaneViewer::inspector() const {
  const Json* element = selected_.empty() ? nullptr : view_.node(selected_);
  if (!element) return {Text("  Select a node", cls("dim"))};
  const std::string label = cls("inspector.label");
  const std::string value = cls("inspector.value");
  const Json& node = (*element)["node"];
  const std::string kind = (*element)["kind"].str();
  std::vector<Text> lines = inspector_head("STEP", fmt::format("{}  ({})", selected_, kind));
  if (kind == "agent") {
    lines.emplace_back("  AGENT", label);
    lines.emplace_back("  #" + node["name"].str() + "#", cls("nid"));
    if (!node["model"].str().empty()) lines.emplace_back("  model " + node["model"].str(), value);
    if (!node["promptFile"].str().empty()) {
      lines.emplace_back("  PROMPT", label);
      lines.emplace_back("  " + node["promptFile"].str(), value);
    }
    add_parameters(lines, node["io"]);
    if (!node["body"].empty()) lines.emplace_back(fmt::format("  {} body step(s)", node["body"].size()), cls("dim"));
  } else if (kind == "task") {
    lines.emplace_back("  TASK", label);
    lines.emplace_back("  " + ui::crop_cells(collapsed_blanks(node["text"].str()), 34), value);
  } else {
    // Any kind other than agent and task ends up here, so a new kind needs its own branch above or
    // it is shown as PARALLEL.
    lines.emplace_back("  PARALLEL", label);
    lines.emplace_back(fmt::format("  {} member(s)", node["body"].size()), value);
  }
  if (const std::string parent = parent_path(selected_); !parent.empty()) {
    // The PARENT section appears just when the shortened path is itself an element of the view. An
    // agent with a name is shown as "#name#", any other parent by its path.
    if (const Json* above = view_.node(parent)) {
      const Json& parent_node = (*above)["node"];
      const bool named = (*above)["kind"].str() == "agent" && !parent_node["name"].str().empty();
      lines.emplace_back("  PARENT", label);
      lines.emplace_back("  " + ui::crop_cells(named ? "#" + parent_node["name"].str() + "#" : parent, 34), cls("dim"));
    }
  }
  if (const auto previous = selected_edges(view_.in_edges); !previous.empty()) {
    lines.emplace_back("  PREV", label);
    for (const Json& edge : previous) lines.emplace_back("  " + ui::crop_cells(edge["from"].str(), 34), cls("dim"));
  }
  if (const auto next = selected_edges(view_.out_edges); !next.empty()) {
    lines.emplace_back("  NEXT", label);
    for (const Json& edge : next) lines.emplace_back("  " + ui::crop_cells(edge["to"].str(), 34), cls("flow.label"));
  }
  return lines;
}

std::vector<Text> LaneViewer::status_line() const {
  if (show_help_) {
    return key_row(
        {"↑↓/jk select", "→/l next/dive", "←/h back", "PgUp/PgDn scroll", "</> pan", "Tab cycle status", "Esc close"});
  }
  // The counts come last because a narrow screen drops items from the right, so they give way
  // before the keys do.
  return key_row(
      {"↑↓/jk select", "→/l next/dive", "←/h back", "PgUp/PgDn scroll", "</> pan", "q quit", "? help", view_.counts});
}

bool open_lane_viewer(const std::string& path, const StatusMap& status, std::optional<tui::Tty> tty) {
  const std::optional<Json> ast =
      load_for_view(path, "zrt view", zrt::parse, [](Json& tree) { return zrt::validate(tree); });
  if (!ast) return false;
  draw::GraphView view = draw::build_lane_view({.steps = *ast, .status = status});
  // Checked before the viewer is built, so an empty workflow ends with a message on the console
  // and the full screen is not entered.
  if (view.node_order.empty()) {
    print_error("zrt view: workflow has no steps");
    return false;
  }
  // The tree goes in along with the finished view because `rebuild` returns early on null
  // statements; a changed status would then not reach the lanes.
  LaneViewer(path, std::move(view), status, *ast, tty).run();
  return true;
}

}  // namespace qorvane::workflow::viewers
