#pragma once

#include "workflow/viewers/graph_viewer.hpp"

namespace qorvane::workflow::viewers {

/// A ZRT workflow as lanes: the graph viewer's shell over the lane drawing, whose elements are the runner's step
/// paths, so that a run's statuses apply as they stand.
class LaneViewer : public GraphViewer {
 public:
  using GraphViewer::GraphViewer;

 protected:
  void rebuild() override;
  std::vector<tui::Text> header() const override;
  std::vector<tui::Text> inspector() const override;
  std::vector<tui::Text> status_line() const override;
};

/// The step path of the element's parent; empty at top level.
std::string parent_path(std::string_view id);

/// Reads, validates and lays out a `.zrt` file and shows it. False, with the reason printed, when it cannot.
bool open_lane_viewer(const std::string& path, const StatusMap& status = {}, std::optional<tui::Tty> tty = {});

}  // namespace qorvane::workflow::viewers
