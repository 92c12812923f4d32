#pragma once

#include "workflow/draw/canvas.hpp"

/// The metro map of a ZRN graph: its longest chain down one column of boxes, every other node in a
/// second column on the right, the edges that close cycles between main-line boxes along tracks at the
/// far left and every other edge along tracks between the columns. A track joins one source to its
/// targets or one target to its sources, so each pair of boxes it links is an edge of the graph; where a
/// line crosses another's track it shows "╫", where lines from both sides join one it shows "╥", "╨" or "╬".
/// Each side of a box has four rows for lines; a box with more lines of its own fan-out than that draws them
/// as one, labelled with all their conditions. Crowded rows may still meet: the drawing is checked exact for
/// boxes of up to four edges out.
namespace qorvane::workflow::draw {

struct GraphInput {
  Json nodes = Json::array();  ///< node statements in declaration order
  Json edges = Json::array();  ///< edge statements in declaration order
  Json schedule;               ///< the schedule statement, or null
  std::map<std::string, std::string> status;
};

GraphInput graph_from_statements(const Json& statements, std::map<std::string, std::string> status = {});
/// Time and cells in proportion to nodes plus edges.
GraphView build_view(const GraphInput& graph);
/// A pasteable text diagram.
std::string render_plain(const GraphInput& graph, std::string_view title = {});
/// The condition, then "↺×<maxLoops>", joined by " · ".
std::string edge_label(const Json& edge);

}  // namespace qorvane::workflow::draw
